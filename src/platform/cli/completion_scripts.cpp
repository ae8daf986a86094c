// The bash, zsh and fish scripts behind `completion <shell>`. They pass the words typed so far
// (the last one possibly empty) to `<program> __complete`, read candidate lines until the final
// ":<directive>" line, and honour the directive bits: 1 error, 2 no trailing space, 4 no file
// completion.
#include "platform/cli/completion_scripts.hpp"

namespace cli {
namespace {

// A shell function name derived from the program name.
std::string functionName(const std::string& program) {
  std::string out = "__";
  for (const char c : program) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out + "_complete";
}

std::string fill(const char* tmpl, const std::string& program, const std::string& request) {
  const std::string function = functionName(program);
  std::string out;
  for (const char* p = tmpl; *p;) {
    if (*p == '@') {
      const std::string_view rest(p);
      if (rest.starts_with("@PROGRAM@")) {
        out += program, p += 9;
        continue;
      }
      if (rest.starts_with("@FUNCTION@")) {
        out += function, p += 10;
        continue;
      }
      if (rest.starts_with("@REQUEST@")) {
        out += request, p += 9;
        continue;
      }
    }
    out += *p++;
  }
  return out;
}

constexpr const char* Bash = R"(# bash completion for @PROGRAM@
# Load it with: source <(@PROGRAM@ completion bash)

@FUNCTION@() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prog=${COMP_WORDS[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}

    # Bash splits "--flag=value" at the "="; glue the pieces back together for the program.
    local -a words=()
    local i word joined=0
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == "=" && ${#words[@]} -gt 0 && ${words[-1]} == -* && ${words[-1]} != *=* ]]; then
            words[-1]+="="
            joined=1
        elif ((joined)); then
            words[-1]+=$word
            joined=0
        else
            words+=("$word")
        fi
    done

    local -a lines=()
    mapfile -t lines < <("$prog" __completeNoDesc "${words[@]}" 2>/dev/null)
    local count=${#lines[@]}
    ((count > 0)) || return 0
    local last=${lines[count - 1]}
    [[ $last == :* ]] || return 0
    local directive=${last#:}
    case $directive in '' | *[!0-9]*) return 0 ;; esac
    if ((directive & 1)); then
        return 0
    fi

    COMPREPLY=()
    local candidate
    for candidate in "${lines[@]:0:count-1}"; do
        [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
    done
    if ((directive & 2)); then
        compopt -o nospace 2>/dev/null
    fi
    if ((directive & 4)) && ((${#COMPREPLY[@]} == 0)); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F @FUNCTION@ @PROGRAM@
)";

constexpr const char* Zsh = R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
# Load it with: source <(@PROGRAM@ completion zsh)   (needs: autoload -U compinit; compinit)

@FUNCTION@() {
  local -a lines candidates extra
  local line value directive
  # A value typed as --flag=value: the candidates are values, offered behind the flag.
  [[ ${words[CURRENT]} == -*=* ]] && extra+=(-P "${words[CURRENT]%%=*}=")
  lines=("${(@f)$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  (( ${#lines} > 0 )) || return 1
  [[ ${lines[-1]} == :* ]] || return 1
  directive=${lines[-1]#:}
  [[ $directive == <-> ]] || return 1
  (( directive & 1 )) && return 1

  for line in "${(@)lines[1,-2]}"; do
    [[ -n $line ]] || continue
    value=${line%%$'\t'*}
    if [[ $line == *$'\t'* ]]; then
      candidates+=("${value//:/\\:}:${line#*$'\t'}")
    else
      candidates+=("${value//:/\\:}")
    fi
  done

  if (( ${#candidates} > 0 )); then
    (( directive & 2 )) && extra+=(-S '')
    _describe -t completions 'completions' candidates "${extra[@]}"
    return
  fi
  (( directive & 4 )) && return 1
  _files
}

if [[ ${funcstack[1]} == _@PROGRAM@ ]]; then
  @FUNCTION@ "$@"
else
  compdef @FUNCTION@ @PROGRAM@
fi
)";

constexpr const char* Fish = R"(# fish completion for @PROGRAM@
# Load it with: @PROGRAM@ completion fish | source

function @FUNCTION@
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    # A value typed as --flag=value: the candidates are values, offered behind the flag.
    set -l prefix (string match -r -- '^-[^=]*=' "$current")
    set -l typed (string replace -r -- '^-[^=]*=' '' "$current")
    set -l lines ($tokens[1] @REQUEST@ $tokens[2..-1] "$current" 2>/dev/null)
    set -q lines[1]; or return
    string match -q -- ':*' $lines[-1]; or return
    set -l directive (string sub -s 2 -- $lines[-1])
    string match -qr -- '^[0-9]+$' $directive; or return
    test (math "$directive % 2") -eq 0; or return
    set -e lines[-1]

    set -l found 0
    for line in $lines
        set -l value (string split -m 1 \t -- $line)[1]
        if string match -q -- "$typed*" $value
            echo "$prefix$line"
            set found 1
        end
    end
    if test $found -eq 0; and test (math "floor($directive / 4) % 2") -eq 0
        __fish_complete_path $current
    end
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -a '(@FUNCTION@)'
)";

}  // namespace

std::string bashCompletionScript(const std::string& program) { return fill(Bash, program, "__completeNoDesc"); }

std::string zshCompletionScript(const std::string& program, bool withDescriptions) {
  return fill(Zsh, program, withDescriptions ? "__complete" : "__completeNoDesc");
}

std::string fishCompletionScript(const std::string& program, bool withDescriptions) {
  return fill(Fish, program, withDescriptions ? "__complete" : "__completeNoDesc");
}

}  // namespace cli
