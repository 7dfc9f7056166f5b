# SPDX-License-Identifier: Apache-2.0
# Draws the two charts of docs/benchmarks.md from the data files that
# report.py writes. Called as: gnuplot -e "results='DIR'; docs='DIR'" charts.gp
set terminal pngcairo size 1100,600 font "DejaVu Sans,10"
set datafile missing "NaN"

set output docs."/benchmarks-calls.png"
set title "Median time per call, software TPM (log scale); the last bar: the discrete-TPM latency profile"
set ylabel "milliseconds"
set logscale y
set yrange [0.05:*]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -25 scale 0
set key outside top center horizontal maxrows 2 samplen 2
set grid ytics
plot results."/calls.dat" using 2:xtic(1) title "TPM's own time", \
     ''                   using 3 title "baseline (bare ESAPI)", \
     ''                   using 4 title "plug-in", \
     ''                   using 5 title "tpm2-pytss", \
     ''                   using 6 title "tpm2-tools, own authorization", \
     ''                   using 7 title "tpm2-tools, the plug-in's sessions", \
     ''                   using 8 title "plug-in, discrete-TPM latency"

reset
set terminal pngcairo size 1200,520 font "DejaVu Sans,10"
set datafile missing "NaN"
set output docs."/benchmarks-signing.png"
set multiplot layout 1,2 title "tavek\\_tpm\\_signer\\_sign as the message grows"
set logscale x 2
set format x "%.0b%B"
set xlabel "message size (bytes)"
set grid
set key bottom right

set title "SHA-256 throughput"
set ylabel "MB/s"
set yrange [0:*]
plot results."/signing.dat" using 1:2 with linespoints lw 2 title "hashing inside the sign call", \
     ''                     using 1:3 with linespoints lw 2 title "OpenSSL EVP SHA-256, same buffer"

set title "Peak memory during the call, above the resident message"
set ylabel "KiB"
set yrange [0:64]
set key top right
plot results."/signing.dat" using 1:4 with linespoints lw 2 title "peak resident growth during the call"
unset multiplot
