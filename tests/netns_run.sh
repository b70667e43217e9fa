#!/bin/sh
# Runs one test program in a network namespace of its own: loopback up and a
# second loopback address 127.0.0.2, so nothing reaches a real network and
# tests can run in parallel without port clashes.
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  echo "netns_run.sh: needs root and unshare to give the test its own network namespace" >&2
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up && ip addr add 127.0.0.2/8 dev lo label lo:1 && exec "$@"' sh "$@"
