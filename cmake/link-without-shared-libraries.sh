#!/bin/sh
# Runs the link command given as arguments with the shared libraries on it
# left out: a fully static program gets the same link line as any other
# (the targets it links name shared libraries it does not need, such as
# libfmt.so when fmt is compiled into it), which the linker refuses for a
# static link.
for arg; do
  shift
  case $arg in
    *.so|*.so.*) ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "$@"
