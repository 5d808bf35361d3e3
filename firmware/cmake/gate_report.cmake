# Prints the TIM3 values a calibrated image holds and the gate's residual error against true time,
# and writes the same line to OUT. Run after the link:
#   cmake -DNM=... -DELF=... -DPPM=TEXT -DMILLI=M -DOUT=FILE -P gate_report.cmake
# The values are read back from the image's absolute symbols gatecount_tim3_{psc,ccr4,arr}, so
# the line tells what was built, not what was meant.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gate report: cannot read the symbols of ${ELF}")
endif()
foreach(reg psc ccr4 arr)
  if(NOT syms MATCHES "([0-9a-fA-F]+) [aA] gatecount_tim3_${reg}\n")
    message(FATAL_ERROR "gate report: ${ELF} has no gatecount_tim3_${reg}")
  endif()
  math(EXPR ${reg} "0x${CMAKE_MATCH_1}")
endforeach()

# Thousandths of a clock: the gate (PSC + 1) x CCR4 against G = 84e6 x (1 + e 1e-6).
math(EXPR g "84000000000 + 84 * (${MILLI})")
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
set(line "TIM3 PSC ${psc}, CCR4 ${ccr4}, ARR ${arr}: gate 1.000 000 s of true time within ±${whole}.${frac} ppm for a crystal at ${shown} ppm")
message("${line}")
file(WRITE ${OUT} "${line}\n")
