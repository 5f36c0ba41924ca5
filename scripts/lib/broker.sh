# shellcheck shell=bash
# Brokers and processes for the shell scripts and the script tests, sourced:
# bounded waits, free loopback ports, and every process started here
# remembered in $pids so that the caller's cleanup ends it by PID.
#
#   source scripts/lib/broker.sh
#   trap 'end_started; rm -rf "$work"' EXIT
#   start_mosquitto "$work/broker" || exit 1   # sets $port and $started

pids=()

# True when a TCP connect to 127.0.0.1:$1 succeeds.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$(( $1 * 10 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Waits up to $3 seconds for process $1 to listen on port $2; gives up at
# once when the process has ended.  A port that opens while the process is
# gone is another's.
wait_listen() {
  local pid=$1 port=$2 limit=$(( $3 * 10 )) i
  for ((i = 0; i < limit; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    port_open "$port" && kill -0 "$pid" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Ports come from below the kernel's ephemeral range, which the other tests'
# port-0 listeners and the local end of every client connection draw from;
# a broker that still loses a race for its port is started on another.
ephemeral_low=32768
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
(( ephemeral_low > 12000 )) || ephemeral_low=32768
used_ports=" "
# Sets $port to a port nothing listens on and this shell has not handed out.
next_port() {
  local p
  while :; do
    p=$(( 10000 + RANDOM % (ephemeral_low - 10000) ))
    [[ $used_ports == *" $p "* ]] && continue
    port_open "$p" && continue
    used_ports+="$p "
    port=$p
    return
  done
}

# Starts "$@" in the background with its output appended to $1; sets
# $started.
spawn() {
  local log=$1; shift
  "$@" >>"$log" 2>&1 &
  started=$!
  pids+=("$started")
}
forget_pid() {
  local keep=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
  pids=("${keep[@]}")
}

# A process and all its descendants, deepest first (an Erlang node's VM is
# the child of its start script).
tree_of() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_of "$child"; done
  echo "$1"
}
# Ends the processes $@ (children of this shell) with their descendants:
# TERM first, then KILL for what is left after a bounded wait (an Erlang
# node can take a while).  Reaped, they are forgotten, so that no cleanup
# signals their PIDs again once they are reused.
end_pids() {
  local all=() pid i alive
  for pid in "$@"; do all+=($(tree_of "$pid")); done
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 150; i++)); do
    alive=0
    for pid in "${all[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [[ $alive -eq 0 ]] && break
    sleep 0.1
  done
  for pid in "${all[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; forget_pid "$pid"; done
}
# Ends everything started and not yet ended.
end_started() {
  [[ ${#pids[@]} -eq 0 ]] || end_pids "${pids[@]}"
}

# mosquitto_on DIR PORT [CONFIG LINES...]: a mosquitto with its config and
# log in DIR on 127.0.0.1:PORT; sets $started, or returns 1 when it does not
# listen there.
mosquitto_on() {
  local dir=$1 on=$2; shift 2
  command -v mosquitto >/dev/null || PATH=$PATH:/usr/sbin
  mkdir -p "$dir"
  { printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$on"
    printf '%s\n' "$@"; } >"$dir/mosquitto.conf"
  spawn "$dir/mosquitto.log" mosquitto -c "$dir/mosquitto.conf"
  wait_listen "$started" "$on" 10 && return 0
  end_pids "$started"
  return 1
}
# start_mosquitto DIR [CONFIG LINES...]: the same on a free port; sets $port
# and $started, or returns 1 with the log on stderr.
start_mosquitto() {
  local dir=$1 attempt; shift
  for attempt in 1 2 3 4 5; do
    next_port
    mosquitto_on "$dir" "$port" "$@" && return 0
  done
  cat "$dir/mosquitto.log" >&2
  return 1
}
