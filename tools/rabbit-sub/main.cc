// rabbit-sub: prints what arrives on a RabbitMQ topic exchange, one message
// per line as "<routing key> <body>" (as mosquitto_sub -v does for MQTT).
// See --help.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "rabbit-sub/recording_consumer.h"

namespace {

constexpr const char* kUsage = R"(usage: rabbit-sub [-h HOST] [-p PORT] [-V VHOST] -e EXCHANGE [-t KEY]... [-C COUNT]

Declares the topic exchange EXCHANGE (durable) and a queue of its own bound
with every binding key KEY ("#" when none is given; "*" matches one segment,
"#" any number), then prints each message as "<routing key> <body>" until
interrupted, or until COUNT messages have arrived. The user and password are
read from the environment: RABBIT_USER, RABBIT_PASSWORD.
)";

// Returns the exit code, so main can print the problem and leave in one statement.
int Usage(const char* problem) {
  std::fprintf(stderr, "rabbit-sub: %s\n%s", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  trel::tools::rabbit_sub::Options o;
  // Cleared so that -t keys replace the defaults of Options instead of adding to them; "#" is put
  // back below if none was given.
  o.binding_keys.clear();
  // Zero or a negative number means no limit.
  long limit = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tested before the check for a value, because --help is the one option without one.
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value of " + a).c_str());
    std::string v = argv[++i];
    if (a == "-h") {
      o.host = v;
    } else if (a == "-p") {
      o.port = std::atoi(v.c_str());
    } else if (a == "-V") {
      o.vhost = v;
    } else if (a == "-e") {
      o.exchange = v;
    } else if (a == "-t") {
      o.binding_keys.push_back(v);
    } else if (a == "-C") {
      limit = std::atol(v.c_str());
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (o.exchange.empty()) return Usage("-e EXCHANGE is required");
  if (o.binding_keys.empty()) o.binding_keys.push_back("#");
  const char* user = std::getenv("RABBIT_USER");
  const char* password = std::getenv("RABBIT_PASSWORD");
  o.username = user != nullptr ? user : "";
  o.password = password != nullptr ? password : "";

  // Signals end the wait below; the consumer's thread must not take them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // New threads inherit the mask, so this has to come before Start creates the consumer's thread.
  // sigwait also needs these signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const pthread_t main_thread = pthread_self();
  long seen = 0;
  o.on_message = [&](const trel::tools::rabbit_sub::Message& m) {
    std::fwrite(m.routing_key.data(), 1, m.routing_key.size(), stdout);
    std::fputc(' ', stdout);
    std::fwrite(m.body.data(), 1, m.body.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // With -C 3 the third message is printed and flushed, then the main thread is woken. If it has
    // not reached sigwait yet, the blocked signal stays pending and is not lost.
    if (limit > 0 && ++seen == limit) pthread_kill(main_thread, SIGUSR1);
  };
  auto sub = trel::tools::rabbit_sub::RecordingConsumer::Start(o);
  if (!sub.ok()) {
    std::fprintf(stderr, "rabbit-sub: %s\n", sub.error().message().c_str());
    return 1;
  }
  // Goes to stderr, so that stdout carries nothing but messages.
  std::fprintf(stderr, "rabbit-sub: subscribed\n");
  int sig = 0;
  sigwait(&set, &sig);
  // sub is destroyed before the variables its callback refers to, and its destructor joins the
  // consumer's thread.
  return 0;
}
