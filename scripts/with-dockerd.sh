#!/usr/bin/env bash
# with-dockerd.sh CMD... — runs CMD with a Docker daemon that answers.
#
# A daemon that already answers `docker info` is used as it is. Otherwise
# dockerd (Debian's docker.io, run as root) is started in the background
# with a data root under build/dockerd and its own socket, DOCKER_HOST points
# CMD at it, and the daemon is stopped by its PID however CMD ends. When no
# daemon can be started CMD still runs, and the tests that need one decide
# (they skip outside CI and fail inside it).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if docker info >/dev/null 2>&1; then
  exec "$@"
fi

if ! command -v dockerd >/dev/null 2>&1 || [ "$(id -u)" != 0 ]; then
  echo "with-dockerd: no daemon answers and dockerd cannot be started here" >&2
  exec "$@"
fi

data_root="$root/build/dockerd/data"
# The socket paths of dockerd and its containerd must stay short.
exec_root=$(mktemp -d /tmp/tavrel-dockerd.XXXXXX)
mkdir -p "$data_root"
log="$root/build/dockerd/dockerd.log"
dockerd --data-root "$data_root" --exec-root "$exec_root/exec" --pidfile "$exec_root/dockerd.pid" \
  -H "unix://$exec_root/docker.sock" >"$log" 2>&1 &
pid=$!

stop_daemon() {
  kill "$pid" 2>/dev/null
  # dockerd stops its containers and its containerd before it exits.
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$exec_root"
}
trap stop_daemon EXIT
trap 'exit 130' INT TERM

export DOCKER_HOST="unix://$exec_root/docker.sock"
for _ in $(seq 1 300); do
  if docker info >/dev/null 2>&1; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with-dockerd: dockerd exited; see $log" >&2
    break
  fi
  sleep 0.1
done

"$@"
