#!/bin/sh
# A credential helper for kivo's tests. It speaks the helper protocol for real: kivo starts it with
# its configured arguments followed by "get" and writes {"uri": ...} on its standard input. The
# arguments before "get" choose the answer:
#
#   [--log FILE] bearer TOKEN        Authorization "Bearer TOKEN" and X-Helper "yes"
#   [--log FILE] expires TOKEN TIME  the same with "expires": TIME
#   [--log FILE] raw TEXT            TEXT as the whole answer
#   [--log FILE] fail                "helper refused" on standard error, exit status 3
#   [--log FILE] silent              no output, exit status 0
#   [--log FILE] flood               more output than kivo accepts
#   [--log FILE] hang                waits until it is killed
#
# With --log, each run appends one line to FILE: its arguments, " <- ", and the request it read.
log=
if [ "$1" = "--log" ]; then
  log=$2
  shift 2
fi
request=$(cat)
if [ -n "$log" ]; then
  printf '%s <- %s\n' "$*" "$request" >>"$log"
fi
case "$1" in
  bearer)
    printf '{"headers":{"Authorization":["Bearer %s"],"X-Helper":["yes"]}}\n' "$2"
    ;;
  expires)
    printf '{"headers":{"Authorization":["Bearer %s"]},"expires":"%s"}\n' "$2" "$3"
    ;;
  raw)
    printf '%s' "$2"
    ;;
  fail)
    echo "  helper refused  " >&2
    exit 3
    ;;
  silent)
    ;;
  flood)
    head -c 3000000 /dev/zero | tr '\0' 'x'
    ;;
  hang)
    sleep 600
    ;;
  *)
    echo "unknown mode: $1" >&2
    exit 2
    ;;
esac
