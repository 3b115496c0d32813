;FLAVOR:RepRap
;TIME:3485
;Generated with Cura_SteamEngine 2.3.1
M190 S50
M104 S195
M109 S195
G21 ;metric values
G90 ;absolute positioning
M82 ;set extruder to absolute mode
M107 ;start with the fan off
G28 X0 Y0 ;move X/Y to min endstops
G28 Z0 ;move Z to min endstops
G1 Z15.0 F9000 ;move the platform down 15mm
G92 E0 ;zero the extruded length
G1 F200 E3 ;extrude 3mm of feed stock
G92 E0 ;zero the extruded length again
G1 F9000
;Put printing message on LCD screen
M117 Printing...
;LAYER_COUNT:119
;LAYER:0
M107
G1 F2700 E-6.5
G0 F4320 X54.925 Y69.189 Z.2
;TYPE:SKIRT
G1 F2700 E0
G1 F1800 X55.455 Y68.78 E0.02227
G1 X56.03 Y68.437 E0.04454
G1 X56.641 Y68.166 E0.06677
G1 X57.28 Y67.969 E0.08901
G1 X57.939 Y67.85 E0.11128
G1 X58.605 Y67.81 E0.13347
G1 X141.394 Y67.81 E2.88704
G1 X142.062 Y67.85 E2.9093
G1 X142.72 Y67.969 E2.93154
G1 X143.36 Y68.166 E2.95381
G1 X143.971 Y68.438 E2.97606
G1 X144.545 Y68.781 E2.9983
G1 X145.29 Y69.388 E3.03026
G1 X145.386 Y69.481 E3.03471
