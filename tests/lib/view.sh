# Mapping between domain coordinates and pixels of the 500 x 500 window,
# whose view shows [-0.0125, 1.0125] on both axes (y up).

# Prints the crop geometry (WxH+X+Y) of the domain rectangle x0 y0 x1 y1.
domain_rect() {
    awk -v x0="$1" -v y0="$2" -v x1="$3" -v y1="$4" 'BEGIN {
        px0 = int((x0 + 0.0125) / 1.025 * 500); px1 = int((x1 + 0.0125) / 1.025 * 500)
        py0 = int(500 - (y1 + 0.0125) / 1.025 * 500); py1 = int(500 - (y0 + 0.0125) / 1.025 * 500)
        printf "%dx%d+%d+%d", px1 - px0, py1 - py0, px0, py0
    }'
}

# Colour tests (fx expressions) for what the frame draws.
LIQUID_FX="b > r + 0.15 && b > 0.2"                  # particles, light blue; liquid region, dark blue
WALL_FX="r > b + 0.05 && g > b"                      # orange wall wash and olive wall particles
