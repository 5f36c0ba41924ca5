# Plots of docs/performance.md from the tables scripts/bench writes:
#   gnuplot -e "dir='docs/performance'" bench/plots.gp
# sizes.dat:    size rate_AB cpu_AB           (10 services, real devIDs)
# services.dat: services A_real B_real A_worst B_worst   (CPU us per 200 B message)
set terminal pngcairo size 800,500 font "sans,11"
set grid
set key top left
# The targets: rate at least, CPU at most, these ratios.
$rateTarget << EOD
200 0.95
16384 2.0
EOD
$cpuTarget << EOD
200 1.05
2048 0.6
16384 0.35
EOD

set output dir."/ratio-by-size.png"
set title "Host on the library against the bare cJSON subscriber (10 services)"
set xlabel "payload (bytes)"
set ylabel "A / B"
set logscale x 2
set xrange [128:24576]
set xtics ("200" 200, "2 KiB" 2048, "16 KiB" 16384)
set yrange [0:2.5]
plot dir."/sizes.dat" using 1:2 with linespoints lw 2 pt 7 lc 1 title "full-speed rate", \
     $rateTarget using 1:2 with points pt 9 ps 2 lc 1 title "rate target (at least)", \
     dir."/sizes.dat" using 1:3 with linespoints lw 2 pt 5 lc 2 title "CPU per message", \
     $cpuTarget using 1:2 with points pt 11 ps 2 lc 2 title "CPU target (at most)", \
     1 with lines dt 2 lc "black" notitle
unset logscale x
set xtics
set autoscale
set key top left

set output dir."/cpu-by-services.png"
set title "CPU per 200 B deviceinfo message against registered services"
set xlabel "registered services"
set ylabel "CPU per message (us)"
set logscale x 10
set xrange [6:16000]
set yrange [0:*]
set xtics ("10" 10, "1,000" 1000, "10,000" 10000)
plot dir."/services.dat" using 1:2 with linespoints lw 2 pt 7 title "A, real devIDs", \
     dir."/services.dat" using 1:4 with linespoints lw 2 pt 5 title "A, one-bucket devIDs", \
     dir."/services.dat" using 1:3 with linespoints lw 1 dt 3 pt 6 title "B, real devIDs", \
     dir."/services.dat" using 1:5 with linespoints lw 1 dt 3 pt 4 title "B, one-bucket devIDs"
