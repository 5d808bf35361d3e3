# The firmware's build options, declared here once. The firmware's build (firmware/CMakeLists.txt)
# reads them; the host build (the top-level CMakeLists.txt) includes this file too, so that
# `cmake -B build -DNAME=VALUE` reaches the default image, and passes every one of them on to it.
# The image built with every option at its default is the product.

option(GATECOUNT_PE8_MARKER "Clock port E and drive PE8 as the gate-end handler marker" OFF)
option(GATECOUNT_LCD_POWER_ON_WAIT "Wait out the LCD's 40 ms power-on reset before its first nibble" ON)
set(GATECOUNT_LCD_WAITS "" CACHE STRING
  "Test images only: display waits in delay passes, as E=N;NIBBLE=N;CLEAR=N (any of them); empty: the design")
set(GATECOUNT_CRYSTAL_PPM "" CACHE STRING
  "Crystal error in ppm that TIM3's gate corrects (signed, up to three decimals, at most 1000); empty or 0: none")
set(GATECOUNT_ETR_FILTER 0 CACHE STRING "TIM2's ETR digital filter, SMCR.ETF 0-15 (0: no filter, the product)")
set(GATECOUNT_MODE gated CACHE STRING
  "Measuring mode: gated (the product: a 1 s gated count) or auto (reciprocal below about 10 kHz, gated above, the ETR prescaler past 21 MHz)")
set_property(CACHE GATECOUNT_MODE PROPERTY STRINGS gated auto)
if(NOT GATECOUNT_MODE MATCHES "^(gated|auto)$")
  message(FATAL_ERROR "GATECOUNT_MODE: '${GATECOUNT_MODE}' is neither gated nor auto")
endif()

set(GATECOUNT_FIRMWARE_OPTIONS
  GATECOUNT_PE8_MARKER GATECOUNT_LCD_POWER_ON_WAIT GATECOUNT_LCD_WAITS GATECOUNT_CRYSTAL_PPM GATECOUNT_ETR_FILTER
  GATECOUNT_MODE)

include(${CMAKE_CURRENT_LIST_DIR}/crystal_ppm.cmake)
gatecount_crystal_milli_ppm("${GATECOUNT_CRYSTAL_PPM}" GATECOUNT_CRYSTAL_MILLI_PPM)  # stops on a bad value
