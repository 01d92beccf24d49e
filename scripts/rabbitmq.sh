#!/usr/bin/env bash
# Runs a private RabbitMQ broker on loopback, for tests, benchmarks and the
# demo, and stops it again: when its standard input ends (the caller closed
# the pipe or ended in any way) or on SIGTERM/SIGINT.
#
#   RABBIT_USER=u RABBIT_PASSWORD=p scripts/rabbitmq.sh DIR AMQP_PORT DIST_PORT EPMD_PORT <&"$pipe"
#
# Everything lives under DIR (configuration, node data, logs, the Erlang
# cookie); the node is named after DIR, no plugins are enabled, and the
# broker, its Erlang distribution and its own epmd listen on 127.0.0.1 only.
# The one user is RABBIT_USER / RABBIT_PASSWORD (both required; the
# password may hold any character but a line end). DIR/broker.pid holds the
# process group of the broker while it runs.
#
# DIR is removed at the end unless DIR/keep exists (a caller that restarts
# the broker on the same data creates it first).
set -u

[ $# -eq 4 ] || { echo "usage: $0 DIR AMQP_PORT DIST_PORT EPMD_PORT" >&2; exit 2; }
DIR=$1 AMQP_PORT=$2 DIST_PORT=$3 EPMD_PORT=$4
: "${RABBIT_USER:?RABBIT_USER is required}" "${RABBIT_PASSWORD:?RABBIT_PASSWORD is required}"
SERVER=/usr/lib/rabbitmq/bin/rabbitmq-server
[ -x "$SERVER" ] || { echo "rabbitmq.sh: $SERVER not found (scripts/setup.sh installs rabbitmq-server)" >&2; exit 1; }
mkdir -p "$DIR/log" "$DIR/mnesia"
DIR=$(cd "$DIR" && pwd)

# The new-style configuration takes a value up to the line end as it is.
cat >"$DIR/rabbitmq.conf" <<EOF
default_user = $RABBIT_USER
default_pass = $RABBIT_PASSWORD
loopback_users = none
EOF
echo '[].' >"$DIR/enabled_plugins"

export HOME=$DIR
export ERL_EPMD_PORT=$EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_CONF_ENV_FILE=$DIR/rabbitmq-env.conf  # none: the system's file is not read
export RABBITMQ_CONFIG_FILE=$DIR/rabbitmq
export RABBITMQ_ADVANCED_CONFIG_FILE=$DIR/advanced.config
export RABBITMQ_ENABLED_PLUGINS_FILE=$DIR/enabled_plugins
export RABBITMQ_NODENAME="tm-$(basename "$DIR")@localhost"
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=$AMQP_PORT RABBITMQ_DIST_PORT=$DIST_PORT
export RABBITMQ_MNESIA_BASE=$DIR/mnesia RABBITMQ_LOG_BASE=$DIR/log
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"

EPMD=
BROKER=
stop() {
  trap '' TERM INT
  if [ -n "$BROKER" ]; then
    # The whole process group: the start script and the Erlang VM stop
    # gracefully on SIGTERM; whatever is left after 10 s is killed.
    kill -TERM -- "-$BROKER" 2>/dev/null
    for _ in $(seq 100); do
      kill -0 -- "-$BROKER" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$BROKER" 2>/dev/null
    rm -f "$DIR/broker.pid"
  fi
  [ -n "$EPMD" ] && kill "$EPMD" 2>/dev/null
  wait 2>/dev/null
  [ -e "$DIR/keep" ] || rm -rf "$DIR"
  exit 0
}
trap stop TERM INT

# An epmd of our own on its own port, in the foreground: the VM would
# otherwise start one as a daemon that outlives the broker.
epmd -port "$EPMD_PORT" -address 127.0.0.1 >>"$DIR/log/epmd.log" 2>&1 &
EPMD=$!
for _ in $(seq 100); do
  epmd -port "$EPMD_PORT" -names >/dev/null 2>&1 && break
  sleep 0.05
done

# In a session of its own, so that the group can be stopped as a whole.
setsid "$SERVER" >>"$DIR/log/server.out" 2>&1 </dev/null &
BROKER=$!
echo "$BROKER" >"$DIR/broker.pid"

# Standard input ends when the caller goes away; a signal ends the wait too,
# and so does the broker ending by itself (a port taken meanwhile, say).
cat <&0 >/dev/null &
wait -n $! "$BROKER"
stop
