#!/usr/bin/env bash
# scripts/dead-code over two small objects built here: a function nothing
# calls is reported and fails the check until the allow-list names it; a
# called function, constructor and destructor variants, a function called
# only inside its own object and inline functions pass.
set -euo pipefail
check="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/lib.cpp" <<'CPP'
struct Box {
    Box();
    ~Box();
    int v;
    int twice() const { return 2 * v; }
};
Box::Box() : v(1) {}
Box::~Box() { v = 0; }
int used() { return 1; }
int used_inside() { return 2; }
int calls_inside() { return used_inside() + Box().twice(); }
int planted_unused() { return 3; }
CPP
cat >"$work/main.cpp" <<'CPP'
int used();
int calls_inside();
int main() { return used() + calls_inside(); }
CPP
for f in lib main; do
    c++ -std=c++20 -O2 -fPIC -c "$work/$f.cpp" -o "$work/$f.o"
done
ar rcs "$work/liblib.a" "$work/lib.o"

echo "# nothing allowed" >"$work/none.allow"
if out="$("$check" --allow "$work/none.allow" --objects "$work/main.o" "$work/liblib.a" 2>/dev/null)"; then
    echo "FAIL: the check passed over an unreferenced function"
    exit 1
fi
if [[ "$out" != "planted_unused()"* ]] || [[ "$(wc -l <<<"$out")" -ne 1 ]]; then
    echo "FAIL: expected planted_unused() alone, got:"
    echo "$out"
    exit 1
fi

printf '# a seam\nplanted_unused\n' >"$work/seam.allow"
if ! out="$("$check" --allow "$work/seam.allow" --objects "$work/main.o" "$work/liblib.a")"; then
    echo "FAIL: the allow-list did not cover planted_unused:"
    echo "$out"
    exit 1
fi
echo "ok"
