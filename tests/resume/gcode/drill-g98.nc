%
(drill-g98.nc: three holes 5 mm deep, from a CAM post that puts G98 in its header)
G90 G21 G17 G98
G0 Z10
S1200 M3
G0 X10 Y10
G81 X10 Y10 Z-5 R2 F90
X40
Y40
G80
G0 Z25
G0 X0 Y0
M5
%
