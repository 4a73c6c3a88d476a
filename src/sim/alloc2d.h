// The one allocator of 2D arrays. An array made with n has rows 0 … n-1 of
// n + 1 value-initialised elements each (one spare element per row, which the
// staggered y-face grids use) and a null row pointer at index n, which is
// where free2D stops.
#pragma once

template <class T>
T** alloc2D(int n) {
    T** rows = new T*[n + 1];
    for (int i = 0; i < n; ++i) rows[i] = new T[n + 1]();
    rows[n] = nullptr;
    return rows;
}

// Frees an array made by alloc2D (null does nothing) and clears the pointer.
template <class T>
void free2D(T**& rows) {
    if (rows == nullptr) return;
    for (T** row = rows; *row != nullptr; ++row) delete[] *row;
    delete[] rows;
    rows = nullptr;
}
