#include "web_answers.h"

#include <string>

namespace sim::explore {

bool WebAnswers::start() {
  server_.Get("/Telvora/feed/index.php", [this](const httplib::Request&, httplib::Response& res) {
    const int code = code_.load();
    // The firmware takes the code right after the page's first "1>".
    res.set_content(code == kNoCode ? std::string("<p>no command</p>") : "<h1>" + std::to_string(code) + "</h1>",
                    "text/html");
  });
  const auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/html"); };
  server_.Get("/Telvora/status.php", ok);
  server_.Get("/Telvora/registra.php", ok);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return true;
}

WebAnswers::~WebAnswers() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

}  // namespace sim::explore
