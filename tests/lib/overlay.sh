# Where the overlay rows fall in a 500 x 500 window: row n's raster
# position is (25/w, 1 - (20n + 30)/h) in view coordinates, and the view
# shows [-0.0125, 1.0125] on both axes.

# Prints the crop geometry (WxH+X+Y) of the band holding row n's text.
row_band() {
    awk -v n="$1" 'BEGIN {
        y = 1 - (20 * n + 30) / 500.0
        baseline = 500 - (y + 0.0125) / 1.025 * 500
        printf "450x14+25+%d", int(baseline - 11)
    }'
}

# Number of white pixels (the text colour) in row n of image $1.
white_in_row() {
    count_pixels "$1" "$(row_band "$2")" "r>0.9 && g>0.9 && b>0.9"
}

# Number of pixels where the text of row n differs between images $1 and
# $2: only the white text pixels are compared, so liquid splashing behind
# the text does not count.
row_difference() {
    local band
    band="$(row_band "$3")"
    convert "$1" -crop "$band" +repage -fx "(r>0.9 && g>0.9 && b>0.9) ? 1 : 0" "$1.band.png"
    convert "$2" -crop "$band" +repage -fx "(r>0.9 && g>0.9 && b>0.9) ? 1 : 0" "$2.band.png"
    compare -metric AE "$1.band.png" "$2.band.png" null: 2>&1 || true
}
