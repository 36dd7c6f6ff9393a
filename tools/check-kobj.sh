#!/usr/bin/env bash
# Checks a relocatable kernel object of the core for what a kernel module
# cannot carry: references outside the OS layer's services, C++ runtime
# pieces, constructor/unwind/TLS sections, floating-point or SIMD
# instructions, stack frames over the limit, exported C++ symbols, and
# what kernels with indirect-branch tracking and Spectre/SLS mitigations
# refuse: jump tables, notrack, and (with --thunks yes) indirect branches and
# returns outside the kernel's thunks; on arm64 objects without BTI/PAC.
#
#   check-kobj.sh --arch x86_64|arm64 --object FILE --header kiv_lnx_kernel.h
#                 [--thunks yes|no] [--tool-prefix PREFIX] [--frame-limit N] [FILE.su ...]
#   check-kobj.sh --list-allowed --arch ARCH --header kiv_lnx_kernel.h
#
# Every problem is listed; the exit status is 1 when there was any.
set -euo pipefail

arch=""
object=""
header=""
prefix=""
frame_limit=1024
list_only=0
thunks=no
su_files=()

usage() {
    sed -n '12,14p' "$0" >&2
    exit 2
}

while [[ $# -gt 0 ]]; do
    case "$1" in
    --arch) arch="$2"; shift 2 ;;
    --object) object="$2"; shift 2 ;;
    --header) header="$2"; shift 2 ;;
    --tool-prefix) prefix="$2"; shift 2 ;;
    --thunks) thunks="$2"; shift 2 ;;
    --frame-limit) frame_limit="$2"; shift 2 ;;
    --list-allowed) list_only=1; shift ;;
    -h | --help) usage ;;
    -*) echo "check-kobj: unknown option $1" >&2; usage ;;
    *) su_files+=("$1"); shift ;;
    esac
done

case "$arch" in
x86_64 | arm64) ;;
*) echo "check-kobj: --arch must be x86_64 or arm64" >&2; usage ;;
esac
[[ -n "$header" && -r "$header" ]] || { echo "check-kobj: cannot read header '$header'" >&2; exit 2; }

# Functions declared in the OS layer's header: the first identifier that
# is directly followed by '(' at parenthesis depth 0 in each declaration.
# Parsed rather than listed so the allowed set follows the header.
header_functions() {
    awk '
    { src = src $0 "\n" }
    END {
        # comments out
        out = ""; n = length(src); i = 1
        while (i <= n) {
            c2 = substr(src, i, 2)
            if (c2 == "/*") {
                j = index(substr(src, i + 2), "*/")
                if (j == 0) break
                i += j + 3; out = out " "; continue
            }
            if (c2 == "//") {
                j = index(substr(src, i), "\n")
                if (j == 0) break
                i += j - 1; continue
            }
            out = out substr(src, i, 1); i++
        }
        # preprocessor lines (with continuations) out
        nl = split(out, lines, "\n"); text = ""; cont = 0
        for (k = 1; k <= nl; k++) {
            l = lines[k]; t = l; sub(/^[ \t]+/, "", t)
            if (cont || substr(t, 1, 1) == "#") {
                cont = (l ~ /\\$/); continue
            }
            text = text " " l
        }
        split("void char short int long float double signed unsigned const volatile " \
              "struct union enum extern static inline register auto return sizeof typedef " \
              "__attribute__ __attribute __typeof__ __typeof typeof __asm__ asm __declspec " \
              "_Static_assert static_assert KIV_STATIC_ASSERT _Alignas alignas __extension__", kw, " ")
        for (k in kw) skip[kw[k]] = 1
        decl = ""; n = length(text)
        for (i = 1; i <= n; i++) {
            c = substr(text, i, 1)
            if (c == ";" || c == "{" || c == "}") { scan(decl); decl = "" }
            else decl = decl c
        }
        scan(decl)
    }
    function scan(d,    m, depth, i, c, id, rest) {
        if (d ~ /^[ \t]*typedef[^A-Za-z0-9_]/) return
        depth = 0; m = length(d); i = 1
        while (i <= m) {
            c = substr(d, i, 1)
            if (c == "(") { depth++; i++; continue }
            if (c == ")") { depth--; i++; continue }
            if (c ~ /[A-Za-z_]/) {
                id = c; i++
                while (i <= m && substr(d, i, 1) ~ /[A-Za-z0-9_]/) { id = id substr(d, i, 1); i++ }
                rest = substr(d, i); sub(/^[ \t]+/, "", rest)
                if (depth == 0 && substr(rest, 1, 1) == "(" && !(id in skip)) { print id; return }
                continue
            }
            i++
        }
    }
    ' "$header"
}

allowed_symbols() {
    header_functions
    printf '%s\n' memset memcpy sprintf strlen strcmp strncmp strncpy strrchr strcat strcpy
    # x86-64 reaches registers through the kernel's accessors; arm64 inlines them
    if [[ "$arch" == x86_64 ]]; then
        printf '%s\n' ioread8 ioread16 ioread32 iowrite8 iowrite16 iowrite32
    fi
    # the kernel's retpoline and return thunks
    if [[ "$arch" == x86_64 && "$thunks" == yes ]]; then
        printf '__x86_indirect_thunk_%s\n' rax rbx rcx rdx rsi rdi rbp r8 r9 r10 r11 r12 r13 r14 r15
        printf '%s\n' __x86_return_thunk
    fi
}

if [[ $list_only -eq 1 ]]; then
    allowed_symbols | sort -u
    exit 0
fi

[[ -n "$object" && -r "$object" ]] || { echo "check-kobj: cannot read object '$object'" >&2; exit 2; }

nm_tool="${prefix}nm"
readelf_tool="${prefix}readelf"
objdump_tool="${prefix}objdump"
for t in "$nm_tool" "$readelf_tool" "$objdump_tool"; do
    command -v "$t" >/dev/null || { echo "check-kobj: $t not found" >&2; exit 2; }
done

tag="kobj[$arch] $(basename "$object")"
errors=0
err() {
    echo "$tag: ERROR: $*"
    errors=$((errors + 1))
}

header_count=$(header_functions | sort -u | wc -l)
if [[ $header_count -eq 0 ]]; then
    err "no function declarations found in $header"
fi

# --- symbols ----------------------------------------------------------------
allowed=$(allowed_symbols | sort -u)
undefined=$("$nm_tool" -P -u "$object" | awk '{print $1}' | sort -u)

# Runtime pieces a kernel does not have; named on their own so the message
# says what went wrong rather than just "not allowed".
runtime_re='^(__cxa_|_Unwind_|__gxx_|_Znw|_Zna|_Zdl|_Zda|__stack_chk_|__aarch64_|__tls_get_addr$|__dso_handle$|__udivti3$|__divti3$|__umodti3$|__modti3$)'
all_syms=$("$nm_tool" -P "$object" | awk '{print $1}' | sort -u)
while read -r s; do
    [[ -n "$s" ]] && err "C++/compiler runtime reference: $s"
done < <(grep -E "$runtime_re" <<<"$all_syms" || true)

while read -r s; do
    [[ -z "$s" ]] && continue
    grep -qE "$runtime_re" <<<"$s" && continue
    grep -qxF "$s" <<<"$allowed" || err "undefined symbol outside the allowed list: $s"
done <<<"$undefined"

# Everything the OS layer can call must have C linkage; C++ helpers stay
# static, in an anonymous namespace or hidden.
while read -r s; do
    [[ -n "$s" ]] && err "exported C++ symbol (needs C linkage, static or hidden): $s"
done < <("$readelf_tool" -s -W "$object" | awk '
    $1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $(NF-1) != "UND" &&
    ($6 == "DEFAULT" || $6 == "PROTECTED") && $NF ~ /^_Z/ { print $NF }' | sort -u)

while read -r s; do
    [[ -n "$s" ]] && err "thread-local symbol (TLS): $s"
done < <("$readelf_tool" -s -W "$object" | awk '$1 ~ /^[0-9]+:$/ && $4 == "TLS" && $NF !~ /^(\$|\.L)/ { print $NF }' | sort -u)

# --- sections ---------------------------------------------------------------
section_re='^(\.rela?)?\.(ctors|dtors|init_array|fini_array|preinit_array|eh_frame|eh_frame_hdr|gcc_except_table|tbss|tdata)($|\.)'
while read -r s; do
    [[ -n "$s" ]] && err "forbidden section: $s"
done < <("$readelf_tool" -S -W "$object" | sed -n 's/^ *\[ *[0-9]*\] *\([^ ]*\).*/\1/p' | grep -E "$section_re" | sort -u || true)

# --- instructions -----------------------------------------------------------
# The kernel does not save FP/SIMD state around driver code.
fp_lines=$("$objdump_tool" -d -w --no-show-raw-insn "$object" | awk -v arch="$arch" '
    /^[0-9a-f]+ <.*>:$/ { fn = $2; next }
    /^ *[0-9a-f]+:\t/ {
        line = $0
        sub(/^ *[0-9a-f]+:\t/, "", line)
        insn = line
        gsub(/[0-9a-f]+ <[^>]*>/, "", line) # branch/literal targets
        gsub(/<[^>]*>/, "", line)
        sub(/[ \t]*(#|\/\/).*$/, "", line) # objdump comments
        if (arch == "x86_64") {
            n = split(line, w, /[ \t]+/); k = 1
            while (k < n && w[k] ~ /^(lock|rep|repz|repnz|repe|repne|data16|addr32|notrack|bnd|cs|ds|es|fs|gs|ss|rex.*)$/) k++
            mn = w[k]
            if (line ~ /%[xyz]mm[0-9]|%mm[0-7]|%st($|[^a-z])|%k[0-7]($|[^0-9])/ ||
                mn ~ /^f/ || mn ~ /^(emms|ldmxcsr|stmxcsr|vzeroupper|vzeroall)$/)
                print fn " " insn
        } else {
            mn = line; sub(/[ \t].*$/, "", mn)
            ops = line; sub(/^[^ \t]*[ \t]*/, "", ops)
            if (mn ~ /^f/ || mn ~ /^[su]cvtf$/ || ops ~ /(fpcr|fpsr)/ ||
                (" " ops) ~ /[^A-Za-z0-9_.#][bhsdqvz][0-9][0-9]?([^A-Za-z0-9_]|$)/)
                print fn " " insn
        }
    }' | head -n 50)
while IFS= read -r l; do
    [[ -n "$l" ]] && err "floating-point/SIMD instruction: $l"
done <<<"$fp_lines"

# --- branches ---------------------------------------------------------------
# Kernels with indirect-branch tracking ignore notrack, so a jump-table jump
# into a case label without ENDBR faults; the kernel itself is built without
# jump tables. With thunks, objtool wants every indirect branch through a
# retpoline thunk and every return through the return thunk.
if [[ "$arch" == x86_64 ]]; then
    branch_lines=$("$objdump_tool" -d -w --no-show-raw-insn "$object" | awk -v thunks="$thunks" '
        /^[0-9a-f]+ <.*>:$/ { fn = $2; next }
        /^ *[0-9a-f]+:\t/ {
            line = $0; sub(/^ *[0-9a-f]+:\t/, "", line); sub(/[ \t]*#.*$/, "", line)
            if (line ~ /(^|[ \t])notrack[ \t]/) { print "notrack: " fn " " line; next }
            if (line ~ /^(cs )?jmp[a-z]*[ \t]+\*.*\(.*,.*\)/) { print "jump table: " fn " " line; next }
            if (thunks == "yes") {
                if (line ~ /^(cs )?(call|jmp)[a-z]*[ \t]+\*/) print "indirect branch outside the retpoline thunks: " fn " " line
                else if (line ~ /^(rep[a-z]* )?ret[a-z]*([ \t]|$)/) print "return outside the return thunk: " fn " " line
            }
        }' | head -n 50)
    while IFS= read -r l; do
        [[ -n "$l" ]] && err "$l"
    done <<<"$branch_lines"
else
    # Kernel BTI faults on an indirect call into code without landing pads.
    props=$("$readelf_tool" -n "$object" 2>/dev/null | grep -i 'AArch64 feature' || true)
    [[ "$props" == *BTI* ]] || err "no BTI landing pads (build with -mbranch-protection=standard)"
    [[ "$props" == *PAC* ]] || err "no return-address signing (build with -mbranch-protection=standard)"
fi

# --- stack frames -----------------------------------------------------------
if [[ ${#su_files[@]} -eq 0 ]]; then
    err "no .su stack-usage files given (is -fstack-usage missing?)"
else
    while IFS= read -r l; do
        [[ -n "$l" ]] && err "stack frame: $l"
    done < <(awk -F'\t' -v lim="$frame_limit" '
        NF >= 3 {
            # "dynamic,bounded" is what pushing arguments of calls with more
            # than six looks like on x86-64; its figure is the bound. Plain
            # "dynamic" is a variable-length array or alloca.
            if ($3 ~ /dynamic/ && $3 !~ /bounded/) print $1 ": " $2 " bytes, " $3 " (unbounded dynamic stack use)"
            else if ($2 + 0 > lim) print $1 ": " $2 " bytes (limit " lim ")"
        }' "${su_files[@]}")
fi

if [[ $errors -gt 0 ]]; then
    echo "$tag: FAILED with $errors problem(s)"
    exit 1
fi
nundef=$(grep -c . <<<"$undefined" || true)
echo "$tag: OK ($nundef undefined symbols, all OS services or allowed kernel routines; ${#su_files[@]} stack-usage files)"
