(part.nc: a 30 mm square pocket, 1 mm deep, from a CAM program that writes its whole header into one comment)
G21 G90 G17 ; millimetres, absolute coordinates, XY plane; the next lines cut the square at 300 mm/min
G0 X0 Y0 Z5
G1 Z-1 F100
G1 X30 F300
G1 Y30
G1 X0
G1 Y0
G0 Z5
M2
