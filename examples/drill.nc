%
G90 G21 G17 (absolute, in mm)
#1=-5
G0 X10 Y10 Z5
G81 X10 Y10 Z#1 R2 F90 ; drill at X10 Y10 and at X40, then stop the spindle while it is still there
X40
G80 G0 Z25 M5
%
