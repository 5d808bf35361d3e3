# Prints the TIM3 values a calibrated image holds and the gate's residual error against true time,
# and writes the same line to OUT. Run after the link:
#   cmake -DNM=... -DELF=... -DPPM=TEXT -DMILLI=M -DOUT=FILE -P gate_report.cmake
# The values, and the design's gate window, are read back from the image's absolute symbols
# gatecount_tim3_{psc,ccr4,arr} and gatecount_gate_window_us, so the line tells what was built,
# not what was meant.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gate report: cannot read the symbols of ${ELF}")
endif()
foreach(sym tim3_psc tim3_ccr4 tim3_arr gate_window_us)
  if(NOT syms MATCHES "([0-9a-fA-F]+) [aA] gatecount_${sym}\n")
    message(FATAL_ERROR "gate report: ${ELF} has no gatecount_${sym}")
  endif()
  string(REPLACE "tim3_" "" var "${sym}")
  math(EXPR ${var} "0x${CMAKE_MATCH_1}")
endforeach()

# Thousandths of a clock: the gate (PSC + 1) x CCR4 against G = 84e6 x W x (1 + e 1e-6) for the
# window W, rounded as gate_timing.h rounds it.
math(EXPR g "(84 * ${gate_window_us} * (1000000000 + (${MILLI})) + 500000) / 1000000")
math(EXPR err "(${psc} + 1) * ${ccr4} * 1000 - ${g}")
if(err LESS 0)
  math(EXPR err "0 - ${err}")
endif()
# The residual in thousandths of a ppm, rounded up so that "within" holds.
math(EXPR g_per_ppm "${g} / 1000000")
math(EXPR residual "(${err} * 1000000 + ${g_per_ppm} - 1) / ${g_per_ppm}")
math(EXPR residual "(${residual} + 999) / 1000")
math(EXPR whole "${residual} / 1000")
math(EXPR frac "${residual} % 1000 + 1000")
string(SUBSTRING "${frac}" 1 3 frac)

set(shown "${PPM}")
if(NOT shown MATCHES "^[+-]")
  set(shown "+${shown}")
endif()
# The window as seconds with its six decimals in two groups: "1.000 000 s".
math(EXPR window_whole "${gate_window_us} / 1000000")
math(EXPR window_frac "${gate_window_us} % 1000000 + 1000000")
string(SUBSTRING "${window_frac}" 1 3 window_ms)
string(SUBSTRING "${window_frac}" 4 3 window_us)
set(line "TIM3 PSC ${psc}, CCR4 ${ccr4}, ARR ${arr}: gate ${window_whole}.${window_ms} ${window_us} s of true time within ±${whole}.${frac} ppm for a crystal at ${shown} ppm")
message("${line}")
file(WRITE ${OUT} "${line}\n")
