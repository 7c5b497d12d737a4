# Sourced by every stand-in: appends "<name> <args...>" as one line to
# $QV_STANDIN_LOG (nothing when it is unset).
qv_standin_record() {
  [ -n "${QV_STANDIN_LOG:-}" ] || return 0
  printf '%s\n' "$*" >>"$QV_STANDIN_LOG"
}
