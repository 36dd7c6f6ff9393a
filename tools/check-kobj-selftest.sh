#!/usr/bin/env bash
# Self-test of check-kobj.sh: tiny objects, each with one fault the kernel
# would punish, built with the kernel flags of the real object; the checker
# must reject every one of them for the right reason and accept a clean one.
#
#   check-kobj-selftest.sh --arch x86_64|arm64 [--thunks yes|no] --cxx COMPILER --ld LD
#       --checker check-kobj.sh --header kiv_lnx_kernel.h [--tool-prefix P]
#       -- KERNEL_FLAGS...
set -euo pipefail

arch="" cxx="" ld="" checker="" header="" prefix="" thunks=no
while [[ $# -gt 0 ]]; do
    case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --thunks) thunks="$2"; shift 2 ;;
    --cxx) cxx="$2"; shift 2 ;;
    --ld) ld="$2"; shift 2 ;;
    --checker) checker="$2"; shift 2 ;;
    --header) header="$2"; shift 2 ;;
    --tool-prefix) prefix="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "selftest: unknown argument $1" >&2; exit 2 ;;
    esac
done
[[ -n "$arch" && -n "$cxx" && -n "$ld" && -n "$checker" && -n "$header" ]] || {
    sed -n '6,8p' "$0" >&2
    exit 2
}

# The faults must reach the object, so nothing may stop them at compile time.
base_flags=()
for f in "$@"; do
    case "$f" in
    -Werror | -Wframe-larger-than=*) ;;
    *) base_flags+=("$f") ;;
    esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
ok() { echo "ok - $*"; passed=$((passed + 1)); }
not_ok() { echo "not ok - $*"; failed=$((failed + 1)); }

# build NAME SOURCE [flag edits: drop:FLAG, add:FLAG]
build() {
    local name="$1" src="$2"
    shift 2
    local flags=("${base_flags[@]}") e out=()
    for e in "$@"; do
        case "$e" in
        drop:*) for f in "${flags[@]}"; do [[ "$f" == "${e#drop:}" ]] || out+=("$f"); done
            flags=("${out[@]}"); out=() ;;
        add:*) flags+=("${e#add:}") ;;
        esac
    done
    mkdir -p "$work/$name"
    printf '%s\n' "$src" >"$work/$name/$name.cpp"
    if ! "$cxx" "${flags[@]}" -c "$work/$name/$name.cpp" -o "$work/$name/$name.o" \
        >"$work/$name/cc.log" 2>&1; then
        not_ok "$name: test object did not compile"
        sed 's/^/    /' "$work/$name/cc.log"
        return 1
    fi
    "$ld" -r -o "$work/$name/obj.o" "$work/$name/$name.o"
}

run_checker() {
    local name="$1"
    "$checker" --arch "$arch" --thunks "$thunks" --object "$work/$name/obj.o" --header "$header" \
        --tool-prefix "$prefix" "$work/$name/$name.su" >"$work/$name/check.log" 2>&1
}

# expect_reject NAME REGEX SOURCE [flag edits]
expect_reject() {
    local name="$1" re="$2" src="$3"
    shift 3
    build "$name" "$src" "$@" || return 0
    if run_checker "$name"; then
        not_ok "$name: accepted"
        sed 's/^/    /' "$work/$name/check.log"
    elif grep -qE "ERROR: .*($re)" "$work/$name/check.log"; then
        ok "$name: rejected: $(grep -m1 -E "ERROR: .*($re)" "$work/$name/check.log" | sed 's/.*ERROR: //')"
    else
        not_ok "$name: rejected, but not for /$re/"
        sed 's/^/    /' "$work/$name/check.log"
    fi
}

expect_accept() {
    local name="$1" src="$2"
    shift 2
    build "$name" "$src" "$@" || return 0
    if run_checker "$name"; then
        ok "$name: accepted"
    else
        not_ok "$name: rejected"
        sed 's/^/    /' "$work/$name/check.log"
    fi
}

decls='extern "C" { void kiv_printk(const char *fmt, ...); void *kiv_memset(void *, int, unsigned long);
unsigned int ioread32(const void *); void iowrite32(unsigned int, void *); void *memcpy(void *, const void *, unsigned long);
int kiv_map_pci_board(void *, unsigned *, unsigned char **, unsigned char **, unsigned long *, unsigned long *,
                      unsigned long long *, unsigned long long *, int); }'

# --- the parser of the OS layer's header ---------------------------------
cat >"$work/hdr.h" <<'EOF'
/* services; not_a_function(int) in a comment */
#ifndef HDR_H
#define HDR_H
#define MACRO_FN(x) ((x) + 1)
#define LONG_MACRO(a) \
    other_macro(a)
typedef void (*kiv_callback_t)(int);
typedef struct { int (*op)(void); } ops_t;
struct kivstr;
KIV_BEGIN_C
void kiv_one(void) __attribute__((format(printf, 1, 2)));
int kiv_two(KivPciDev dev, kiv_u32 *irq,
            kiv_u8 **membase, int unit);
__attribute__((noreturn)) void kiv_three(int);
unsigned long
kiv_four(void *p);
extern int kiv_variable;
extern void (*kiv_hook)(int); // a pointer, not a function
KIV_END_C
#endif
EOF
got=$("$checker" --list-allowed --arch arm64 --header "$work/hdr.h" | grep -vxE 'mem.*|str.*|sprintf' | tr '\n' ' ')
if [[ "$got" == "kiv_four kiv_one kiv_three kiv_two " ]]; then
    ok "header parser: functions only"
else
    not_ok "header parser: got '$got'"
fi
if "$checker" --list-allowed --arch arm64 --header "$work/hdr.h" | grep -qx ioread32; then
    not_ok "header parser: ioread32 allowed on arm64"
else
    ok "header parser: ioread32 not allowed on arm64"
fi

# --- objects ----------------------------------------------------------------
good_io=""
[[ "$arch" == x86_64 ]] && good_io='v |= ioread32(regs); iowrite32(v, regs);'
expect_accept good "$decls
namespace { unsigned int helper(unsigned int v) { return v * 3u + 1u; } }
static int table[4] = {1, 2, 3, 4};
extern \"C\" unsigned int kiv_entry(void *regs, unsigned int v) {
    char buf[64]; kiv_memset(buf, 0, sizeof buf); memcpy(buf, &v, sizeof v);
    $good_io
    kiv_printk(\"%s %d\", buf, table[v & 3]);
    unsigned irq; unsigned char *b0, *b1; unsigned long s0, s1; unsigned long long p0, p1;
    if (kiv_map_pci_board(regs, &irq, &b0, &b1, &s0, &s1, &p0, &p1, 0)) return 0; /* stack-passed arguments */
    return helper(v);
}"

expect_reject floating-point 'floating-point' "$decls
extern \"C\" long kiv_scale(long a, long b) { double x = (double)a * 1.5; return (long)(x / (double)b); }" \
    drop:-mgeneral-regs-only

if [[ "$arch" == x86_64 ]]; then
    expect_reject simd-asm 'floating-point' '
extern "C" void kiv_clear(void) { asm volatile("pxor %%xmm0, %%xmm0" ::: "memory"); }'
    expect_reject x87-asm 'floating-point' '
extern "C" void kiv_fpu(void) { asm volatile("fninit" ::: "memory"); }'
else
    expect_reject simd-asm 'floating-point' '
extern "C" void kiv_clear(void) { asm volatile("movi v0.16b, #0" ::: "memory"); }' \
        drop:-mgeneral-regs-only
    expect_reject ioread-on-arm64 'undefined symbol.*ioread32' "$decls
extern \"C\" unsigned int kiv_rd(void *r) { return ioread32(r); }"
    expect_reject outline-atomics '__aarch64_' '
extern "C" int kiv_inc(int *p) { return __atomic_fetch_add(p, 1, __ATOMIC_RELAXED); }' \
        drop:-mno-outline-atomics add:-moutline-atomics
fi

expect_reject operator-new 'runtime reference: _Znw' '
extern "C" int *kiv_make(void) { return new int(3); }'

expect_reject operator-delete 'runtime reference: _Zdl' '
extern "C" void kiv_drop(int *p) { delete p; }'

expect_reject int128-division 'runtime reference: __udivti3' '
extern "C" unsigned long kiv_div(unsigned __int128 a, unsigned __int128 b) { return (unsigned long)(a / b); }'

expect_reject big-frame 'stack frame.*bytes \(limit' "$decls
extern \"C\" void kiv_big(void) { char buf[2000]; kiv_memset(buf, 0, sizeof buf); kiv_printk(\"%s\", buf); }"

expect_reject dynamic-frame 'unbounded dynamic stack use' "$decls
extern \"C\" void kiv_alloca(unsigned long n) { char *b = (char *)__builtin_alloca(n); kiv_memset(b, 0, n); kiv_printk(\"%s\", b); }"

expect_reject variable-length-array 'unbounded dynamic stack use' "$decls
extern \"C\" void kiv_vla(unsigned long n) { char b[n]; kiv_memset(b, 0, n); kiv_printk(\"%s\", b); }"

expect_reject unknown-undefined 'undefined symbol.*: printk' '
extern "C" int printk(const char *, ...);
extern "C" void kiv_log(void) { printk("x"); }'

expect_reject constructor 'forbidden section: \.init_array' "$decls
struct Reg { int v; Reg() : v((int)ioread32((void *)0x1000)) {} };
Reg g_reg;
extern \"C\" int kiv_get(void) { return g_reg.v; }"

expect_reject thread-local 'thread-local symbol \(TLS\): _ZL7counter' '
static thread_local int counter;
extern "C" int kiv_count(void) { return ++counter; }'

expect_reject exported-cxx 'exported C\+\+ symbol.*: _Z10kiv_helperi' '
int kiv_helper(int v) { return v + 1; }'

expect_reject unwind-tables 'forbidden section: \.eh_frame' '
extern "C" int kiv_plain(int v) { return v + 1; }' \
    drop:-fno-asynchronous-unwind-tables drop:-fno-unwind-tables add:-fasynchronous-unwind-tables

# Only the kernel's own code generation keeps branches as the kernel wants them.
switch_src='extern "C" int kiv_pick(int (*g)(int), int x) { switch (x) { case 0: return g(1); case 1: return 7;
  case 2: return 9; case 3: return 11; case 4: return g(3); case 5: return 2; case 6: return 13; default: return 0; } }'
if [[ "$arch" == x86_64 ]]; then
    expect_reject jump-table 'jump table|notrack' "$switch_src" drop:-fno-jump-tables \
        drop:-mindirect-branch=thunk-extern drop:-mindirect-branch-register drop:-mindirect-branch-cs-prefix
    if [[ "$thunks" == yes ]]; then
        expect_reject plain-return 'return outside the return thunk' "$switch_src" \
            drop:-mfunction-return=thunk-extern
        expect_reject plain-indirect-call 'indirect branch outside the retpoline thunks' "$switch_src" \
            drop:-mindirect-branch=thunk-extern drop:-mindirect-branch-register drop:-mindirect-branch-cs-prefix
    fi
else
    expect_reject no-bti 'no BTI landing pads' "$switch_src" drop:-mbranch-protection=standard
fi

echo "check-kobj self-test [$arch]: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
