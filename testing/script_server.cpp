/*
 * Answers HTTP requests from prepared replies and records what arrived. The route handlers copy
 * each request into a LoggedRequest and pass it to serve(), which picks the reply, logs the entry,
 * waits out any hold or delay and fills in the response. Handlers run on several threads, so
 * scripts, log and counters are touched only under mu_, and one condition variable wakes both held
 * and delayed replies.
 */
#include "testing/script_server.h"

#include <thread>

namespace quorle::testing {

// An absent header and an empty one both give ""; has_header() tells them apart.
std::string LoggedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ScriptServer::ScriptServer(int threads) {
  auto& s = server_.routes();
  // A held or delayed reply keeps its thread, so a hold for more requests than `threads` can only
  // end by its time limit. httplib takes ownership of the pool.
  s.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    LoggedRequest e;
    e.method = req.method;
    e.path = req.path;
    e.headers = req.headers;
    e.body = req.body;
    serve(std::move(e), res);
  };
  // Bodies are read here so that a multipart form's parts keep their order.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    LoggedRequest e;
    e.method = req.method;
    e.path = req.path;
    e.headers = req.headers;
    if (req.is_multipart_form_data()) {
      // The first callback opens a part and the second appends its data, which may come in several
      // chunks, so parts.back() is the part being read.
      read(
          [&](const httplib::MultipartFormData& part) {
            e.parts.emplace_back(part.name, "");
            return true;
          },
          [&](const char* data, std::size_t n) {
            e.parts.back().second.append(data, n);
            return true;
          });
    } else {
      read([&](const char* data, std::size_t n) {
        e.body.append(data, n);
        return true;
      });
    }
    serve(std::move(e), res);
  };
  s.Get(".*", plain);
  s.Delete(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  server_.start();
}

ScriptServer::~ScriptServer() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  arrived_.notify_all();
  // server_ is the first member and so destroyed last, after the mutex and scripts its handlers
  // use; its own destructor would stop it too late.
  server_.stop();  // while the handlers can still reach this object
}

void ScriptServer::script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry: the turn restarts at 0 and an earlier Responder is dropped.
  scripts_[{method, path}] = Script{std::move(replies), 0, {}};
}

void ScriptServer::respond(const std::string& method, const std::string& path, Responder make) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = Script{{}, 0, std::move(make)};
}

void ScriptServer::serve(LoggedRequest entry, httplib::Response& res) {
  ScriptedReply reply{404, "no script", "text/plain"};
  Responder make;
  {
    std::unique_lock lock(mu_);
    entry.time = std::chrono::steady_clock::now();
    entry.in_flight = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    auto it = scripts_.find({entry.method, entry.path});
    if (it != scripts_.end() && it->second.make) {
      make = it->second.make;
    } else if (it != scripts_.end() && !it->second.replies.empty()) {
      auto& sc = it->second;
      // Two replies are served as 0, 1, 1, 1: next keeps growing and the index is capped.
      reply = sc.replies[std::min(sc.next, sc.replies.size() - 1)];
      ++sc.next;
    }
    // Runs with mu_ held, so a Responder that calls log(), count() or script() on this server
    // would deadlock. Its own request is not in the log yet.
    if (make) reply = make(entry);
    log_.push_back(std::move(entry));
    arrived_.notify_all();
    // Once the count is reached every request held so far goes: the first to
    // answer lowers the count before the others wake and look again.
    if (reply.hold_until_in_flight > 0) {
      // With a hold of 2, A waits having seen released_ 0; B arrives, makes it 1 and may finish
      // before A wakes. A then finds a count of 1 but a changed generation, and goes.
      const auto generation = released_;
      if (in_flight_ >= reply.hold_until_in_flight) {
        ++released_;
        arrived_.notify_all();
      } else {
        arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
          return released_ != generation || in_flight_ >= reply.hold_until_in_flight;
        });
      }
    }
  }
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, reply.delay, [&] { return closing_; });
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.body_stall.count() > 0) {
    // The provider runs after serve() has returned, so it shares ownership of the body. For 10
    // bytes it sends 5 at offset 0, then sleeps and sends the rest at offset 5.
    auto body = std::make_shared<std::string>(reply.body);
    auto stall = reply.body_stall;
    res.set_content_provider(body->size(), reply.content_type,
                             [body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::size_t half = body->size() / 2;
                               if (offset < half) {
                                 sink.write(body->data(), half);
                               } else {
                                 std::this_thread::sleep_for(stall);
                                 sink.write(body->data() + offset, body->size() - offset);
                               }
                               return true;
                             });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
  // Counted down before httplib sends the body, so a stalled body no longer counts as in flight.
  std::lock_guard lock(mu_);
  --in_flight_;
}

std::vector<LoggedRequest> ScriptServer::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> ScriptServer::log(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t ScriptServer::count() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

int ScriptServer::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

void ScriptServer::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
  // in_flight_ is left alone, since requests still being served will each lower it.
  max_in_flight_ = 0;
}

}  // namespace quorle::testing
