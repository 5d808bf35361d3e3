# Helpers of the host build: Thumb test programs assembled with the cross toolchain, and
# GoogleTest programs registered with ctest.
#
# gcsim_add_thumb_programs(TARGET srcdir outdir): every srcdir/*.S is assembled and linked at
# 0x08000000 (text) / 0x20000000 (data) into outdir/<name>.elf.
# gcsim_add_test(NAME SOURCES ... LIBS ... [PROGRAMS_DIR dir] [DEPENDS targets] [PREFIX p]
#                TIMEOUT seconds): a test program whose tests ctest discovers (named with the
# prefix, each allowed the timeout; required, so that a test that hangs fails instead of the whole
# run); PROGRAMS_DIR becomes the compile definition GCSIM_TEST_PROGRAMS.

# gatecount_warnings: the one set of warning flags of every host target (libraries, programs,
# tests, benchmarks). Link it PRIVATE; a warning it exposes is fixed in the code, not silenced.
add_library(gatecount_warnings INTERFACE)
target_compile_options(gatecount_warnings INTERFACE -Wall -Wextra -Wpedantic)

# gcsim_cold_code(TARGET ... [SOURCES file ...]): code off the board's hot path, what runs once a
# run, once an output line or once a gdb packet (the command line, the option parser, the outputs
# and pictures, the gdb server). In a Release build it is optimised at -O2 rather than -O3 (the
# extra inlining and unrolling buys nothing measurable there and costs compile time on the build
# make run waits for), and each target is compiled as one unity source: its files parse the
# standard headers (<functional> alone is 40 000 lines) once rather than once each. The
# processor, bus, peripherals and devices keep -O3 and a translation unit per file.
# SOURCES (files of the calling directory) names the cold files of a target that also holds hot
# code: only those take -O2, each still its own translation unit (CMake leaves files with options
# of their own out of a unity source).
set(GCSIM_COLD_OPTIMISATION $<$<CONFIG:Release>:-O2>)
function(gcsim_cold_code)
  cmake_parse_arguments(C "" "" "SOURCES" ${ARGN})
  if(C_SOURCES)
    set_property(SOURCE ${C_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${GCSIM_COLD_OPTIMISATION})
    return()
  endif()
  foreach(target IN LISTS C_UNPARSED_ARGUMENTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE ${GCSIM_COLD_OPTIMISATION})
  endforeach()
endfunction()

function(gcsim_add_thumb_programs target srcdir outdir)
  file(MAKE_DIRECTORY ${outdir})
  file(GLOB srcs CONFIGURE_DEPENDS ${srcdir}/*.S)
  # The parts the programs of srcdir share (#included): a change to one rebuilds them all.
  file(GLOB incs CONFIGURE_DEPENDS ${srcdir}/*.inc)
  set(elfs)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    set(elf ${outdir}/${name}.elf)
    add_custom_command(OUTPUT ${elf}
      COMMAND ${ARM_GCC} -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16 -nostdlib -nostartfiles
              -Wl,-Ttext=0x08000000 -Wl,--entry=0x08000000 -Wl,-Tdata=0x20000000 -Wl,--no-warn-rwx-segments -o ${elf} ${src}
      DEPENDS ${src} ${incs}
      COMMENT "Assembling test program ${name}")
    list(APPEND elfs ${elf})
  endforeach()
  add_custom_target(${target} DEPENDS ${elfs})
endfunction()

function(gcsim_add_test name)
  cmake_parse_arguments(T "" "PROGRAMS_DIR;PREFIX;TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "gcsim_add_test(${name}): give each test a time limit, TIMEOUT seconds")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock gatecount_warnings)
  if(T_PROGRAMS_DIR)
    target_compile_definitions(${name} PRIVATE GCSIM_TEST_PROGRAMS="${T_PROGRAMS_DIR}")
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(discover DISCOVERY_TIMEOUT 60)
  if(T_PREFIX)
    list(APPEND discover TEST_PREFIX ${T_PREFIX})
  endif()
  # Files the tests write go to a folder of this build tree, not to a /tmp that other build
  # trees on the machine share (two checkouts testing at once wrote the same names there).
  set(tmpdir ${CMAKE_BINARY_DIR}/test-tmp/${name})
  file(MAKE_DIRECTORY ${tmpdir})
  # TIMEOUT goes first: gtest_discover_tests (CMake 3.25) writes the properties of every test it
  # finds from this list, and a value after ENVIRONMENT's was dropped from each of them.
  gtest_discover_tests(${name} ${discover} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TEST_TMPDIR=${tmpdir}")
endfunction()
