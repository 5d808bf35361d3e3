#!/usr/bin/env bash
# The calibration's command-line pieces, as tables: the check of GATECOUNT_CRYSTAL_PPM (what
# the build and make accept, and the one line they stop with) and tools/calibrate (the error it
# derives from the counts shown for a reference, and its refusals).
#   calibration_tools_test.sh SOURCE_DIR ppm|make|calibrate
set -u
src=$1
failures=0

# expect STATUS REGEX COMMAND...: the command's exit status and its whole output (stdout and
# stderr) matching the extended regular expression.
expect() {
  local want_status=$1 pattern=$2
  shift 2
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || ! printf "%s" "$out" | grep -Eqz -- "$pattern"; then
    echo "FAILED: $*"
    echo "  want status $want_status and output matching: $pattern"
    echo "  got status $status and output:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  fi
}

# As the Makefile runs it: the one line on standard output, CMake's own report dropped.
ppm() { cmake -DGATECOUNT_CRYSTAL_PPM="$1" -P "$src/firmware/cmake/crystal_ppm.cmake" 2>/dev/null; }
bad_ppm='^GATECOUNT_CRYSTAL_PPM: '

case $2 in
ppm)
  # Thousandths of a ppm for what the build takes; one line for what it refuses.
  expect 0 '^0$' ppm ''
  expect 0 '^0$' ppm '0'
  expect 0 '^0$' ppm '-0.000'
  expect 0 '^23400$' ppm '+23.4'
  expect 0 '^23400$' ppm '23.400'
  expect 0 '^-50000$' ppm '-50'
  expect 0 '^-1$' ppm '-0.001'
  expect 0 '^1000000$' ppm '+1000'
  expect 0 '^-1000000$' ppm '-1000.000'
  expect 0 '^12500$' ppm '0012.5'
  expect 1 "${bad_ppm}1000.001 ppm is out of range \(-1000 to \+1000\)$" ppm '1000.001'
  expect 1 "${bad_ppm}-99999 ppm is out of range" ppm '-99999'
  expect 1 "${bad_ppm}'1.2345' has more than three decimals" ppm '1.2345'
  expect 1 "${bad_ppm}'abc' is not a number" ppm 'abc'
  expect 1 "${bad_ppm}'1e3' is not a number" ppm '1e3'
  expect 1 "${bad_ppm}'\.5' is not a number" ppm '.5'
  expect 1 "${bad_ppm}'23\.' is not a number" ppm '23.'
  expect 1 "${bad_ppm}'\+-3' is not a number" ppm '+-3'
  expect 1 "${bad_ppm}'23 ppm' is not a number" ppm '23 ppm'
  ;;
make)
  # make GATECOUNT_CRYSTAL_PPM=E: a bad value stops make with one line before any job runs.
  mk() { make --no-print-directory -C "$src" "$@"; }
  expect 2 "^Makefile:[0-9]+: \*\*\* GATECOUNT_CRYSTAL_PPM: 'abc' is not a number \(a signed decimal in ppm, e\.g\. \+23\.4 or -50\)\.  Stop\.$" \
    mk GATECOUNT_CRYSTAL_PPM=abc help
  expect 2 '^Makefile:[0-9]+: \*\*\* GATECOUNT_CRYSTAL_PPM: -1000\.5 ppm is out of range \(-1000 to \+1000\)\.  Stop\.$' \
    mk GATECOUNT_CRYSTAL_PPM=-1000.5 help
  # Shell syntax in the value is text to refuse, never run.
  expect 2 "^Makefile:[0-9]+: \\*\\*\\* GATECOUNT_CRYSTAL_PPM: '1;echo run' is not a number" mk 'GATECOUNT_CRYSTAL_PPM=1;echo run' help
  expect 0 '^gatecount: the jobs a user runs' mk GATECOUNT_CRYSTAL_PPM=+23.4 help
  ;;
calibrate)
  cal="$src/tools/calibrate"
  # A crystal 23.4 ppm fast shows 10 MHz as 9 999 766 (10e6 / 1.0000234 = 9 999 766.0).
  expect 0 'crystal error +\+23\.401 ppm ± 0\.100 ppm \(±0\.100 from the ±1 count of each reading\).*one reading.*make GATECOUNT_CRYSTAL_PPM=\+23\.401' \
    "$cal" 10000000 9999766
  expect 0 'readings +5, from 9999765 to 9999767.*crystal error +\+23\.401 ppm ± 0\.132 ppm .*±0\.032 from the spread of the 5 readings.*make GATECOUNT_CRYSTAL_PPM=\+23\.401$' \
    "$cal" 10M 9999766 9999767 9999765 9999766 9999766
  # Slow crystal: more counts than the reference.
  expect 0 'crystal error +-49\.998 ppm.*make GATECOUNT_CRYSTAL_PPM=-49\.998$' "$cal" 10M 10000500
  # Readings from an image already corrected for +23.4 ppm: the whole error again.
  expect 0 'crystal error +\+23\.400 ppm.*make GATECOUNT_CRYSTAL_PPM=\+23\.4$' "$cal" --built-with +23.4 10M 10000000
  # A low reference cannot resolve ppm: said so.
  expect 0 'crystal error +\+0\.000 ppm ± 1000\.000 ppm.*larger than the error.*make GATECOUNT_CRYSTAL_PPM=0$' "$cal" 1k 1000
  expect 1 '^tools/calibrate: the readings are .* off the reference, more than a crystal can be \(is 10000000 Hz' "$cal" 10M 99
  expect 2 "^tools/calibrate: reading 'abc' is not a count" "$cal" 10M 9999766 abc
  expect 2 '^tools/calibrate: a reading of 0 counts' "$cal" 10M 000
  expect 2 "^tools/calibrate: reference '10MHz' is not a frequency" "$cal" 10MHz 9999766
  expect 2 '^tools/calibrate: the reference frequency must be above 0 Hz$' "$cal" 0 9999766
  expect 2 '^tools/calibrate: no readings given' "$cal" 10M
  expect 2 "^tools/calibrate: --built-with: 'x' is not a number of ppm$" "$cal" --built-with x 10M 1
  expect 2 '^usage: tools/calibrate' "$cal"
  ;;
*)
  echo "unknown table '$2'"
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] && echo "all cases passed" || echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
