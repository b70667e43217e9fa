#!/bin/sh
# The shared library exports its QX_ entry points and the calibration reader,
# converter and CRC functions with C linkage, and nothing of the internal classes.
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')
echo "$syms" | grep -q '^QX_Init$' || { echo "QX_Init not exported"; exit 1; }
echo "$syms" | grep -q '^QX_ReadVersionString$' || { echo "QX_ReadVersionString not exported"; exit 1; }
bad=$(echo "$syms" | grep -v -E '^(QX_|TVB|TC_|ccitt_crc|CreateBadPixelMapForRow$|_init$|_fini$|_edata$|_end$|__bss_start$)')
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
if echo "$syms" | grep -q '^_Z'; then
  echo "C++ symbols exported"; exit 1
fi
echo "exports ok: $(echo "$syms" | grep -c '^QX_') QX_ functions"
