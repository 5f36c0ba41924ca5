# Shell side of the test fixtures, sourced by the script tests: bounded
# waits and a real mosquitto on a free loopback port.

# True when a TCP connect to 127.0.0.1:$1 succeeds.
sv_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to $1 seconds for the command after it to succeed.
sv_wait_for() {
  local limit=$(( $1 * 10 )) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Starts mosquitto with its config and log in directory $1 on a free port;
# sets SV_BROKER_PORT and SV_BROKER_PID (the caller ends it by that PID).
# Returns 1, with the log on stderr, when no start succeeded.
sv_start_broker() {
  local dir=$1 attempt
  command -v mosquitto >/dev/null || PATH=$PATH:/usr/sbin
  SV_BROKER_PID=""
  for attempt in 1 2 3 4 5; do
    # Below the kernel's ephemeral range (from 32768), which port-0 listeners
    # and the local ends of client connections draw from.
    SV_BROKER_PORT=$(( 20000 + RANDOM % 12000 ))
    sv_port_open "$SV_BROKER_PORT" && continue
    printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n' "$SV_BROKER_PORT" \
      >"$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
    SV_BROKER_PID=$!
    if sv_wait_for 10 sv_port_open "$SV_BROKER_PORT" && kill -0 "$SV_BROKER_PID" 2>/dev/null; then
      return 0
    fi
    kill "$SV_BROKER_PID" 2>/dev/null || true
    wait "$SV_BROKER_PID" 2>/dev/null || true
    SV_BROKER_PID=""
  done
  cat "$dir/mosquitto.log" >&2
  return 1
}
