; layer 1, Z = 0.3
; feature outer perimeter
; tool H0.3 W0.5
G1 X1 Y1 E1
; layer 2, Z = 0.6
; feature solid layer
G1 X2 Y2 E2
; BEGIN_LAYER_OBJECT z=0.9
; 'Outer Perimeter Path'
G1 X3 Y3 E3
