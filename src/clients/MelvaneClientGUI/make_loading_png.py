# python3 make_loading_png.py loading.png
# Draws the dialog client's 64 x 64 loading picture: a grey ring with a blue arc, anti-aliased
# by 4 x 4 supersampling, written as an RGBA PNG without time stamps.
import math, struct, sys, zlib

SIZE, RADIUS, WIDTH, SAMPLES = 64, 23.0, 6.0, 4
GREY, BLUE, LIGHT = (213, 219, 227), (47, 111, 208), (143, 179, 234)

def colour_at(angle):
    # angle in degrees, 0 = three o'clock, clockwise on screen
    a = (angle + 90.0) % 360.0  # 0 = twelve o'clock
    if a < 135.0:
        return BLUE
    if a < 200.0:
        return LIGHT
    return GREY

def pixel(x, y):
    sums, hits = [0.0, 0.0, 0.0], 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES - SIZE / 2
            py = y + (sy + 0.5) / SAMPLES - SIZE / 2
            if abs(math.hypot(px, py) - RADIUS) <= WIDTH / 2:
                c = colour_at(math.degrees(math.atan2(py, px)))
                for i in range(3):
                    sums[i] += c[i]
                hits += 1
    if hits == 0:
        return (0, 0, 0, 0)
    return tuple(round(s / hits) for s in sums) + (round(255 * hits / SAMPLES ** 2),)

rows = b''.join(b'\0' + b''.join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(png)
