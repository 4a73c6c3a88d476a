# Mapping between domain coordinates and pixels of the picture square,
# whose view shows [-0.0125, 1.0125] on both axes (y up). The square is
# the 500 x 500 window unless PICTURE_SIDE and its top left corner
# PICTURE_LEFT, PICTURE_TOP (pixels of the window, y down) say otherwise.

# Prints the crop geometry (WxH+X+Y) of the domain rectangle x0 y0 x1 y1.
domain_rect() {
    awk -v x0="$1" -v y0="$2" -v x1="$3" -v y1="$4" -v s="${PICTURE_SIDE:-500}" \
        -v left="${PICTURE_LEFT:-0}" -v top="${PICTURE_TOP:-0}" 'BEGIN {
        px0 = int((x0 + 0.0125) / 1.025 * s); px1 = int((x1 + 0.0125) / 1.025 * s)
        py0 = int(s - (y1 + 0.0125) / 1.025 * s); py1 = int(s - (y0 + 0.0125) / 1.025 * s)
        printf "%dx%d+%d+%d", px1 - px0, py1 - py0, px0 + left, py0 + top
    }'
}

# Percentage of the pixels of domain rectangle "x0 y0 x1 y1" ($2) of image
# $1 whose colour satisfies the fx expression $3, leaving out the overlay's
# glyphs (pure white, a colour the scene never draws), which may cover the
# rectangle.
OVERLAY_FX="r > 0.99 && g > 0.99 && b > 0.99"
domain_share() {
    local geometry total
    geometry="$(domain_rect $2)"
    total="$(count_pixels "$1" "$geometry" "!($OVERLAY_FX)")"
    [ "$total" -gt 0 ] || { echo 0; return; }
    echo $(( 100 * $(count_pixels "$1" "$geometry" "($3) && !($OVERLAY_FX)") / total ))
}

# Window pixel "X Y" over which the mouse pushes domain point (x, y): the
# mouse maps the picture square onto the unit square.
domain_pixel() {
    awk -v x="$1" -v y="$2" -v s="${PICTURE_SIDE:-500}" -v left="${PICTURE_LEFT:-0}" \
        -v top="${PICTURE_TOP:-0}" 'BEGIN { printf "%d %d\n", left + x * s, top + (1 - y) * s }'
}

# Colour tests (fx expressions) for what the frame draws.
LIQUID_FX="b > r + 0.15 && b > 0.2"                  # particles, light blue; liquid region, dark blue
WALL_FX="r > b + 0.05 && g > b"                      # orange wall wash and olive wall particles
