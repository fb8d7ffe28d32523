#!/usr/bin/env bash
# Sets up, builds and runs the stack on this machine: the local portal
# (velPortal), the client (velClient) polling it and the client's window and
# status icon (velci, on this display, or on a virtual one when there is
# none), each with folders of its own under a fresh run folder, so nothing of
# the system is touched. Shows the client poll the portal, apply its rules and
# answer website checks, starts the browser helper (velBHO, headless when
# there is no display) and shows one blocked and one allowed page load, and,
# as root on a kernel with fanotify, the service refusing a blocked program.
# Leaves them running.
#
#   bash scripts/run-stack.sh          build and start
#   bash scripts/run-stack.sh --stop   stop what the last start left running
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VEL_BUILD_DIR:-$root/build}  # the README uses build/
last=$build/last-stack-run

stop_stack() {
  local run=$1
  [[ -f $run/env ]] || return 0
  # shellcheck disable=SC1091
  source "$run/env"
  if "$build/bin/velClient" --exit 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$(cat "$run/client.pid")" 2>/dev/null || break; sleep 0.1; done
    echo "client stopped"
  fi
  if [[ -f $run/velci.pid ]] && kill -- -"$(cat "$run/velci.pid")" 2>/dev/null; then echo "window stopped"; fi
  if [[ -f $run/service.pid ]] && kill "$(cat "$run/service.pid")" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$(cat "$run/service.pid")" 2>/dev/null || break; sleep 0.1; done
    echo "service stopped"
  fi
  if [[ -f $run/portal.pid ]] && kill "$(cat "$run/portal.pid")" 2>/dev/null; then echo "portal stopped"; fi
  if [[ -f $run/bho.pid ]] && kill "$(cat "$run/bho.pid")" 2>/dev/null; then echo "browser helper stopped"; fi
  rm -f "$run/env"
}

if [[ ${1:-} == --stop ]]; then
  if [[ -f $last ]]; then stop_stack "$(cat "$last")"; else echo "nothing to stop"; fi
  exit 0
fi

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" velClient velCheck velPortal velc velService velkservices velci veli velBHO

# A run left by an earlier start would hold the portal's port and the pipes.
if [[ -f $last ]]; then stop_stack "$(cat "$last")"; fi

run=$(mktemp -d "${TMPDIR:-/tmp}/velmora-stack.XXXXXX")
echo "$run" > "$last"
cat > "$run/env" <<EOF
export VEL_RUNTIME_DIR=$run/runtime
export VEL_COMMON_APPDATA=$run/appdata
export VEL_ETC_DIR=$run/etc
export XDG_CONFIG_HOME=$run/config
export VEL_SYSTEMCTL=none
export VEL_SERVICE_ACCOUNT=$(id -un)
EOF
# shellcheck disable=SC1091
source "$run/env"

"$build/bin/velPortal" --port 0 --port-file "$run/portal.port" --record "$run/portal.log" > "$run/portal.out" 2>&1 &
echo $! > "$run/portal.pid"
for _ in $(seq 100); do [[ -s $run/portal.port ]] && break; sleep 0.1; done
[[ -s $run/portal.port ]] || { echo "the portal did not start; see $run/portal.out"; exit 1; }
echo "export VEL_PORTAL_URL=http://127.0.0.1:$(cat "$run/portal.port")" >> "$run/env"
# shellcheck disable=SC1091
source "$run/env"

# The first poll comes after 1 s here instead of the client's usual 2 minutes.
setsid "$build/bin/velClient" --first-poll-delay-ms 1000 > "$run/client.log" 2>&1 < /dev/null &
echo $! > "$run/client.pid"

# The window and the status icon, as the service would start them in the
# user's session. Without a display they get a virtual one and a session bus.
if [[ -n ${DISPLAY:-} ]]; then
  setsid "$build/bin/velci" > "$run/velci.log" 2>&1 < /dev/null &
else
  setsid xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- "$build/bin/velci" \
    > "$run/velci.log" 2>&1 < /dev/null &
fi
echo $! > "$run/velci.pid"

echo "portal: $VEL_PORTAL_URL   run folder: $run"
echo "waiting for the client's first poll (its rules-changed message looks for the service for a few seconds) ..."
for _ in $(seq 300); do grep -q "portal batch applied" "$run/client.log" 2>/dev/null && break; sleep 0.1; done
grep -q "portal batch applied" "$run/client.log" || { echo "no poll seen; see $run/client.log"; exit 1; }

echo
for _ in $(seq 100); do grep -q "interface host connected" "$run/client.log" 2>/dev/null && break; sleep 0.1; done
grep -q "interface host connected" "$run/client.log" && echo "the window (velci) is connected to the client"

echo "== the portal saw:"
sed 's/^/   /' "$run/portal.log"
echo "== the client logged:"
sed 's/^/   /' "$run/client.log"
echo "== website and program checks, answered by the client:"
for host in www.blocked.example allowed.example unknown.example; do
  printf '   site %-22s -> %s\n' "$host" "$("$build/bin/velCheck" site "$host")"
done
printf '   app  %-22s -> %s\n' demo-game "$("$build/bin/velCheck" app demo-game)"

# The service and its program-start gate need root and a kernel with fanotify
# permission events. Here the gate holds only the starts of the run's own
# "programs" folder, and the service counts the invoking account (root) as its
# own, so it uses the client that runs already.
if [[ $(id -u) == 0 ]] && grep -q fanotify /proc/kallsyms 2>/dev/null; then
  chmod 755 "$run"
  mkdir -m 755 "$run/programs"
  cp /bin/sleep "$run/programs/demo-game"
  cp /bin/sleep "$run/programs/demo-notes"
  chmod 755 "$run/programs/"*
  cat >> "$run/env" <<EOF2
export VEL_SERVICE_ACCOUNT=root
export VEL_KSERVICES_WATCH=$run/programs
EOF2
  # shellcheck disable=SC1091
  source "$run/env"
  setsid "$build/bin/velService" > "$run/service.log" 2>&1 < /dev/null &
  echo $! > "$run/service.pid"
  for _ in $(seq 100); do [[ -S $VEL_RUNTIME_DIR/pipe/velServicePipe ]] && break; sleep 0.1; done
  sleep 0.5  # the gate connects right after the pipe opens
  echo "== the service gates program starts in $run/programs; a child's account (uid 54321) starts:"
  child() { setpriv --reuid=54321 --regid=54321 --clear-groups "$@"; }
  child "$run/programs/demo-notes" 30 & notes=$!
  sleep 0.3
  if kill -0 "$notes" 2>/dev/null; then echo "   demo-notes   -> runs (pid $notes)"; else echo "   demo-notes   -> did not run"; fi
  rc=0; out=$(child "$run/programs/demo-game" 30 2>&1) || rc=$?
  if [[ $rc == 0 ]]; then echo "   demo-game    -> ran"; else echo "   demo-game    -> refused (${out:-ended by the service, status $rc})"; fi
  kill "$notes" 2>/dev/null || true
fi

# The browser helper: the portal's own address is always shown (its host is
# configured in the machine's store, which the child cannot write); the
# other address is refused by the client. A first navigation of a new tab
# that is refused shows the "Illegal Page" box; dialogs are dismissed here,
# as nobody sees a headless browser.
mkdir -p "$VEL_ETC_DIR"
printf '[Software\\Velmora\\Tamberly\\BrowserHelper]\nPortalHost=127.0.0.1\n' > "$VEL_ETC_DIR/registry"
bho_args=(--answer-dialogs=dismiss --user-data-dir="$run/profile")
[[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]] && bho_args+=(--headless)
setsid "$build/bin/velBHO" "${bho_args[@]}" "$VEL_PORTAL_URL/" "http://www.blocked.example/" > "$run/bho.log" 2>&1 < /dev/null &
echo $! > "$run/bho.pid"
for _ in $(seq 150); do grep -q "Illegal Page" "$run/bho.log" 2>/dev/null && grep -q "shows $VEL_PORTAL_URL" "$run/bho.log" && break; sleep 0.1; done
echo
echo "== the browser helper (velBHO) logged:"
sed 's/^/   /' "$run/bho.log"

cat <<EOF

The portal, the client, its window, the browser helper (and the service, when it started) keep
running. To ask the client yourself:
   source $run/env
   $build/bin/velCheck site example.org
   $build/bin/velCheck site accessTimeOn     # asks the parent: the challenge page shows
To stop them:
   bash scripts/run-stack.sh --stop
EOF
