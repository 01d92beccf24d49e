#!/usr/bin/env bash
# The product working on one machine: etcd, a message broker, the
# driver-manager substitute (pushing tools/demo/instance.json), the platform
# substitute, a device endpoint substitute and trelmovan-ingestor, all on
# loopback with their data in a temporary directory. Sends a sample device
# request, shows the reply and the data point on the broker, has the
# manager send a command to a device and shows its run log, then keeps
# running until Ctrl-C.
#
#   make demo            (or: BUILD=build bash scripts/demo.sh)
#   make demo MQ=kafka   the driver publishes to kafka-sim (a Kafka cluster
#                        on loopback) instead of mosquitto
#   make demo MQ=rabbit  the driver publishes to a rabbitmq-server of its own;
#                        the point arrives on a queue bound to the exchange
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-build}
MQ=$(printf '%s' "${MQ:-mqtt}" | tr '[:upper:]' '[:lower:]')
case "$MQ" in
  mqtt | kafka | rabbit) ;;
  *) printf 'demo: MQ=%s: use mqtt, kafka or rabbit\n' "$MQ" >&2; exit 2 ;;
esac

bold() { printf '\n\033[1m%s\033[0m\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; KEEP_DEMO_DIR=1; exit 1; }

# Tools: installed by scripts/setup.sh when missing.
tools=(etcd mosquitto mosquitto_sub curl)
[ "$MQ" = rabbit ] && tools+=(/usr/lib/rabbitmq/bin/rabbitmq-server epmd)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || { bash scripts/setup.sh; break; }
done
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (see scripts/setup.sh)"
done
if [ ! -x "$BUILD/trelmovan-ingestor" ] || [ ! -x "$BUILD/manager-sim" ] || [ ! -x "$BUILD/platform-sim" ] ||
  [ ! -x "$BUILD/kafka-sim" ] || [ ! -x "$BUILD/device-sim" ] || [ ! -x "$BUILD/rabbit-sub" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" --target trelmovan-ingestor manager-sim platform-sim kafka-sim device-sim rabbit-sub
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/trelmovan-demo-XXXXXX")
PIDS=()
RABBIT_FD=
cleanup() {
  trap - EXIT INT TERM
  exec 3>&- 2>/dev/null || true
  bold "Stopping everything the demo started"
  # The driver first (it reports "关闭服务"), then the services it used.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "${PIDS[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${PIDS[i]}" 2>/dev/null || true
  done
  # rabbitmq.sh stops the broker when its standard input closes.
  if [ -n "$RABBIT_FD" ]; then
    [ -n "${KEEP_DEMO_DIR:-}" ] && touch "$WORK/rabbitmq/keep"
    exec {RABBIT_FD}>&-
  fi
  wait 2>/dev/null || true
  if [ -n "${KEEP_DEMO_DIR:-}" ]; then
    echo "logs kept in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# A loopback port nobody listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

# Waits until `cmd...` succeeds, at most $1 seconds.
wait_until() {
  local secs=$1; shift
  for _ in $(seq $((secs * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

start() {  # start <name> <command...>: runs in the background, output in $WORK/<name>.log
  local name=$1; shift
  "$@" </dev/null >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
}

MQTT_PORT=$(free_port)
RABBIT_PORT=$(free_port)
ETCD_PORT=$(free_port)
ETCD_PEER=$(free_port)
MANAGER_PORT=$(free_port)
HTTP_PORT=$(free_port)
DEVICE_PORT=$(free_port)
METRICS_PORT=$(free_port)

bold "Starting the platform pieces (data and logs in $WORK)"
if [ "$MQ" = kafka ]; then
  start kafka-sim "$BUILD/kafka-sim" --brokers 3 --topic data:3
  wait_until 15 grep -q '^kafka-sim bootstrap ' "$WORK/kafka-sim.log" ||
    fail "kafka-sim did not start: $(tail -5 "$WORK/kafka-sim.log")"
  KAFKA_BROKERS=$(sed -n 's/^kafka-sim bootstrap //p' "$WORK/kafka-sim.log")
  echo "  kafka-sim      $KAFKA_BROKERS (three brokers, topic data with 3 partitions)"
  MQ_CONFIG="{type: kafka, kafka: {brokers: [$KAFKA_BROKERS]}}"
elif [ "$MQ" = rabbit ]; then
  # A broker of the demo's own, with a password made up for this run and
  # kept in a file of the demo's directory rather than shown.
  export RABBIT_USER=demo RABBIT_PASSWORD="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  (umask 077 && printf '%s\n' "$RABBIT_PASSWORD" >"$WORK/rabbit-password")
  exec {RABBIT_FD}> >(exec bash scripts/rabbitmq.sh "$WORK/rabbitmq" "$RABBIT_PORT" "$(free_port)" "$(free_port)" \
    >"$WORK/rabbitmq.log" 2>&1)
  RABBIT_RUNNER=$!
  wait_until 120 bash -c "exec 3<>/dev/tcp/127.0.0.1/$RABBIT_PORT" ||
    fail "rabbitmq-server did not start: $(tail -5 "$WORK/rabbitmq.log" "$WORK"/rabbitmq/log/*.log 2>/dev/null)"
  echo "  rabbitmq       127.0.0.1:$RABBIT_PORT (user $RABBIT_USER, exchange trelmovan)"
  # Declares the exchange and a queue bound to it that takes every data
  # point and log message.
  start rabbit-sub "$BUILD/rabbit-sub" -p "$RABBIT_PORT" -e trelmovan -t 'data.#' -t 'logs.#'
  wait_until 15 grep -q subscribed "$WORK/rabbit-sub.log" ||
    fail "rabbit-sub did not subscribe: $(tail -5 "$WORK/rabbit-sub.log")"
  MQ_CONFIG="{type: rabbit, rabbit: {host: 127.0.0.1, port: $RABBIT_PORT, username: $RABBIT_USER, password: from-the-environment, exchange: trelmovan}}"
else
  cat >"$WORK/mosquitto.conf" <<EOF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
EOF
  MOSQUITTO_AT=${#PIDS[@]}
  start mosquitto mosquitto -c "$WORK/mosquitto.conf"
  echo "  mosquitto      127.0.0.1:$MQTT_PORT"
  # Store and forward: readings the broker cannot take wait in $WORK/spool.
  mkdir -p "$WORK/spool"
  MQ_CONFIG="{type: mqtt, mqtt: {host: 127.0.0.1, port: $MQTT_PORT}, spool: {dir: \"$WORK/spool\"}}"
fi

start etcd etcd --name demo --data-dir "$WORK/etcd" \
  --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
  --initial-cluster "demo=http://127.0.0.1:$ETCD_PEER"
wait_until 30 env ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$ETCD_PORT" get /probe ||
  fail "etcd did not start: $(tail -5 "$WORK/etcd.log")"
echo "  etcd           127.0.0.1:$ETCD_PORT"

start platform-sim "$BUILD/platform-sim" --etcd "127.0.0.1:$ETCD_PORT" --ak demo-ak --sk demo-sk --id platform-demo
wait_until 15 grep -q "serving on" "$WORK/platform-sim.log" ||
  fail "platform-sim did not start: $(tail -5 "$WORK/platform-sim.log")"
echo "  platform-sim   $(sed -n 's/.*serving on \([^ ]*\).*/\1/p' "$WORK/platform-sim.log") (work tables, tokens)"

start device-sim "$BUILD/device-sim" --listen "127.0.0.1:$DEVICE_PORT" --body '{"code":0,"message":"switched"}'
wait_until 15 grep -q '"listening"' "$WORK/device-sim.log" ||
  fail "device-sim did not start: $(tail -5 "$WORK/device-sim.log")"
echo "  device-sim     127.0.0.1:$DEVICE_PORT (a device's HTTP endpoint that commands go to)"

# The table's command script sends commands to the demo's device endpoint.
sed "s#http://192.168.1.100:8080#http://127.0.0.1:$DEVICE_PORT#" tools/demo/instance.json >"$WORK/instance.json"
# The manager substitute reads its commands (run requests...) from a pipe
# that the demo keeps open.
mkfifo "$WORK/manager.in"
"$BUILD/manager-sim" --listen "127.0.0.1:$MANAGER_PORT" --config "$WORK/instance.json" \
  <"$WORK/manager.in" >"$WORK/manager-sim.log" 2>&1 &
PIDS+=($!)
exec 3>"$WORK/manager.in"
wait_until 15 grep -q '"listening"' "$WORK/manager-sim.log" ||
  fail "manager-sim did not start: $(tail -5 "$WORK/manager-sim.log")"
echo "  manager-sim    127.0.0.1:$MANAGER_PORT (pushes tools/demo/instance.json; commands from $WORK/manager.in)"

mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<EOF
serviceId: demo-service
project: demo
driver: {id: demo-driver, name: trelmovan-ingestor}
driverGrpc: {host: 127.0.0.1, port: $MANAGER_PORT, waitTime: 1s}
mq: $MQ_CONFIG
log: {level: 4, format: text, output: stdout}
etcd: {endpoints: ["127.0.0.1:$ETCD_PORT"], dialTimeout: 5s}
grpcClient: {type: project, projectId: demo, ak: demo-ak, sk: demo-sk}
metrics: {host: 127.0.0.1, port: $METRICS_PORT}
EOF
# The broker's password comes from the environment, not the file.
CONFIG_PORT=$HTTP_PORT start trelmovan-ingestor env "MQ.RABBIT.PASSWORD=${RABBIT_PASSWORD:-}" \
  "$BUILD/trelmovan-ingestor" --config "$WORK/etc/"
wait_until 60 curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/trelmovan-ingestor/" ||
  fail "the driver did not start: $(tail -20 "$WORK/trelmovan-ingestor.log")"
echo "  driver         http://127.0.0.1:$HTTP_PORT/trelmovan-ingestor/ (table 'sensors', devices sensor-1, sensor-2)"
echo "  operators      http://127.0.0.1:$METRICS_PORT/metrics, /healthz, /readyz"

# catch_first <topic>: catches the first message under <topic> from now on
# (kafka-sim prints every message anyway).
catch_first() {
  [ "$MQ" = mqtt ] || return 0
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t "$1/#" -v -C 1 -W 20 >"$WORK/first-$1.txt" 2>&1 &
  SUB=$!
  sleep 0.5  # let the subscription settle before anything is published
}
# show_first <topic> <what, in Kafka> <what, on the broker> [<what, on the
# RabbitMQ queue>]: waits for the message catch_first caught and prints it.
show_first() {
  if [ "$MQ" = kafka ]; then
    wait_until 10 grep -q "^topic=$1 " "$WORK/kafka-sim.log" || true
    bold "$2"
    grep -m 1 "^topic=$1 " "$WORK/kafka-sim.log" || echo "(nothing arrived; see $WORK/trelmovan-ingestor.log)"
  elif [ "$MQ" = rabbit ]; then
    # rabbit-sub writes "<routing key> <body>" lines into its log.
    wait_until 10 grep -q "^$1\\." "$WORK/rabbit-sub.log" || true
    bold "$4"
    grep -m 1 "^$1\\." "$WORK/rabbit-sub.log" || echo "(nothing arrived; see $WORK/trelmovan-ingestor.log)"
  else
    wait "$SUB" || true
    bold "$3"
    cat "$WORK/first-$1.txt"
  fi
}

if [ "$MQ" = mqtt ]; then bold "Watching the broker: mosquitto_sub -t 'data/#'"; fi
if [ "$MQ" = rabbit ]; then bold "Watching the broker: a queue bound to exchange 'trelmovan' with keys 'data.#' and 'logs.#'"; fi
catch_first data

URL="http://127.0.0.1:$HTTP_PORT/trelmovan-ingestor/sensors?deviceId=sensor-1"
BODY='{"time": '"$(date +%s%3N)"', "payload": {"temperature": 21.5, "humidity": 40}}'
bold "A device sends its readings"
echo "curl -i -X POST '$URL' -d '$BODY'"
echo
curl -s -i -X POST "$URL" -H 'Content-Type: application/json' -d "$BODY"
echo
show_first data "The data point in Kafka (topic data, key <project>/<table>/<device>, partition by the key's hash)" \
  "The data point on the broker (topic data/<project>/<table>/<device>)" \
  "The data point on the queue (routing key data.<project>.<table>.<device>)"

catch_first logs
COMMAND='{"name":"switch","showName":"开关","params":{"switch":true,"value":1}}'
bold "The platform sends a command to dev-a (custom id sensor-1)"
echo "manager-sim: run sensors dev-a demo-cmd-1 $COMMAND"
echo "run sensors dev-a demo-cmd-1 $COMMAND" >&3
wait_until 20 grep -q '"stream":"run"' "$WORK/manager-sim.log" ||
  fail "no reply to the run request: $(tail -20 "$WORK/trelmovan-ingestor.log")"
echo
echo "The command script's request, as the device endpoint received it:"
grep '"event":"request"' "$WORK/device-sim.log" | head -1
echo
echo "The run log the driver sent back (CommandLog):"
grep '"method":"CommandLog"' "$WORK/manager-sim.log" | head -1
echo
echo "The reply on the run stream:"
grep '"stream":"run"' "$WORK/manager-sim.log" | grep '"event":"reply"' | head -1
show_first logs "The device's log message in Kafka (topic logs, key <project>/<level>/<table>/<device>)" \
  "The device's log message on the broker (topic logs/<project>/<level>/<table>/<device>)" \
  "The device's log message on the queue (routing key logs.<project>.<level>.<table>.<device>)"

if [ "$MQ" = mqtt ]; then
  bold "Store and forward: the broker stops, the device goes on sending"
  kill -TERM "${PIDS[$MOSQUITTO_AT]}"
  wait "${PIDS[$MOSQUITTO_AT]}" 2>/dev/null || true
  for t in 22.1 22.2 22.3; do
    printf 'temperature %s: the driver answers %s\n' "$t" "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$URL" \
      -d '{"payload": {"temperature": '"$t"', "humidity": 41}}')"
  done
  echo "The readings wait on disk: $(du -sh "$WORK/spool" | cut -f1) in $WORK/spool"
  sleep 1
  bold "The broker is back: the readings arrive, in the order they were sent"
  mosquitto -c "$WORK/mosquitto.conf" </dev/null >>"$WORK/mosquitto.log" 2>&1 &
  PIDS[$MOSQUITTO_AT]=$!
  wait_until 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$MQTT_PORT" || fail "mosquitto did not start again"
  # Subscribed before the driver's next reconnection attempt (1 s, then 2 s... after the loss).
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'data/#' -v -C 3 -W 20 ||
    echo "(not all arrived; see $WORK/trelmovan-ingestor.log)"
fi

bold "Try it yourself (in another terminal)"
if [ "$MQ" = kafka ]; then
  WATCH="tail -f $WORK/kafka-sim.log"
elif [ "$MQ" = rabbit ]; then
  WATCH="RABBIT_USER=$RABBIT_USER RABBIT_PASSWORD=\$(cat $WORK/rabbit-password) $BUILD/rabbit-sub -p $RABBIT_PORT -e trelmovan -t 'data.#' -t 'logs.#'"
else
  WATCH="mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -t 'data/#' -t 'logs/#' -v"
fi
cat <<EOF
  # watch every data point and log message:
  $WATCH

  # send readings for either device (custom ids sensor-1, sensor-2):
  curl -i -X POST 'http://127.0.0.1:$HTTP_PORT/trelmovan-ingestor/sensors?deviceId=sensor-2' \\
       -d '{"payload": {"temperature": 19.0, "humidity": 55}}'

  # a method the table does not allow answers 405; an unknown path 404:
  curl -i 'http://127.0.0.1:$HTTP_PORT/trelmovan-ingestor/sensors?deviceId=sensor-1'

  # have the platform send a command to dev-b (watch the run log in manager-sim.log):
  echo 'run sensors dev-b demo-cmd-2 {"name":"switch","params":{"switch":false}}' > $WORK/manager.in

  # try the command script alone, without the platform:
  echo '{"name":"switch","params":{"value":3}}' > /tmp/cmd.json
  $BUILD/trelmovan-script command --instance $WORK/instance.json --table sensors --device dev-a --command /tmp/cmd.json

  # what the driver reports to operators (Prometheus), and whether it is ready:
  curl -s http://127.0.0.1:$METRICS_PORT/metrics | grep trelmovan_ingestor
  curl -i http://127.0.0.1:$METRICS_PORT/readyz

  # the logs of every piece:
  tail -f $WORK/trelmovan-ingestor.log $WORK/manager-sim.log $WORK/device-sim.log

The table and its scripts are in tools/demo/instance.json (the default parse
and command scripts; the demo points the command script at device-sim);
edit it and restart the demo to try your own script.
EOF
bold "Running. Press Ctrl-C to stop."
while :; do
  for pid in "${PIDS[@]}" ${RABBIT_RUNNER:-}; do
    kill -0 "$pid" 2>/dev/null || fail "a demo process ended; see the logs in $WORK (kept)"
  done
  sleep 1
done
