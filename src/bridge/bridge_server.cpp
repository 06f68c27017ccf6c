/*
 * Serves the page's files and carries its calls, answers, events and channel frames over HTTP and
 * WebSocket on a loopback port. One thread runs the io_context and owns all connection state; a
 * connection starts as an HttpConnection, which sends files, reads a posted call, or hands its
 * socket to a Page. Calls are prepared on that thread and run there, through the shell poster or
 * on a worker, and answers return through the Outbox. Allowed commands, extra origins and the
 * shell poster must be set before start(), because the thread reads them without a lock.
 */
#include "bridge/bridge_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/access.hpp"
#include "bridge/http_head.hpp"
#include "bridge/ui_files.hpp"
#include "bridge/wire.hpp"
#include "bridge/worker_pool.hpp"

namespace talvio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Worker commands block on adb, sockets and files; a generous pool keeps one slow phone from
// holding up the others.
constexpr std::size_t kWorkerThreads = 64;
// The largest message a page sends is a screenshot or a copied picture as PNG.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// Connections that are not a page's WebSocket; a browser opens six at most to one address.
constexpr std::size_t kMaxConnections = 64;
// A request head must be complete this long after the connection opened or the last head.
constexpr auto kIdle = 10s;
// How long, and how much of it, a refused client's further input is read and dropped, so that
// the connection is not reset under the answer.
constexpr auto kLinger = 2s;
constexpr std::size_t kLingerBytes = 1024 * 1024;

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

bool same_letters(std::string_view a, std::string_view b) {
    return beast::iequals(beast::string_view(a.data(), a.size()),
                          beast::string_view(b.data(), b.size()));
}

// Whether the client takes Brotli: "br" in Accept-Encoding, in any case, unless its q is 0.
bool accepts_brotli(std::string_view header) {
    auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    };
    // Takes one comma-separated item per turn and shortens header before any continue, so the loop
    // ends. For "gzip, br;q=0.5" the first item is passed over, the second matches, and 0.5 is
    // above 0, so the answer is true.
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::size_t semicolon = item.find(';');
        if (!same_letters(trim(item.substr(0, semicolon)), "br")) continue;
        bool refused = false;
        while (semicolon != std::string_view::npos) {
            // Moves to the text after the next semicolon: "br;q=0" leaves "q=0", which sets
            // refused.
            item = item.substr(semicolon + 1);
            semicolon = item.find(';');
            // Copied into a string because strtod needs a terminating null, which a view does not
            // promise. A q without a number reads as 0 and so counts as a refusal.
            std::string parameter(trim(item.substr(0, semicolon)));
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
                parameter[1] == '=')
                refused = std::strtod(parameter.c_str() + 2, nullptr) <= 0;
        }
        // The first "br" item decides; later ones are not looked at.
        return !refused;
    }
    return false;
}

// A posted call's answer: the WebSocket's, without an id, as the request's own connection
// carries it back.
std::string posted_answer(const CommandResult& result) {
    Json answer = Json::object();
    if (result)
        answer["ok"] = *result;
    else
        answer["err"] = result.error();
    // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
    // throw here instead.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A call that came as `POST /call/<command>?secret=<hex>` with a raw body.
struct PostedCall {
    std::string command;
    std::string secret;
    std::string origin;
    // take_call gives it the full declared length at once, and read_body then fills it in place.
    Bytes body;
};

// What goes back for a posted call: JSON for a call that ran, plain text for a refusal.
struct CallAnswer {
    int status = 200;
    std::string body;
    bool json = true;
    // Set to the caller's origin once it is admitted, so that its page may read the answer.
    std::string allow_origin;
};

// Builds the whole response as one string. The allow-origin line appears just for an admitted
// caller, so a browser keeps a refusal's text from a page of another origin; Vary: Origin tells
// caches that the response depends on who asked.
std::string call_answer(const CallAnswer& call) {
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n",
        call.status, http_head::reason(call.status),
        call.json ? "application/json" : "text/plain; charset=utf-8", call.body.size());
    if (!call.allow_origin.empty())
        head += fmt::format("Access-Control-Allow-Origin: {}\r\n", call.allow_origin);
    return head + "Vary: Origin\r\nConnection: close\r\n\r\n" + call.body;
}

std::string plain_answer(int status, std::string_view text) {
    return http_head::refusal_answer(
        {status, std::string(http_head::reason(status)), std::string(text)});
}

}  // namespace

class BridgeServer::Impl {
  public:
    class HttpConnection;
    class Page;
    class Outbox;
    class SocketChannel;

    // Whether a page is still there (read by channel senders on other threads), and what runs
    // when it goes.
    struct PageLife {
        // Atomic so that send() can look at it without the mutex. It turns false under the mutex,
        // together with the emptying of on_close, which when_closed() relies on.
        std::atomic<bool> open{true};
        std::mutex mutex;
        std::vector<std::function<void()>> on_close;
    };

    explicit Impl(const CommandRegistry& registry);
    ~Impl();

    bool start();
    void close();

    // All below run on the bridge's thread.
    void accept();
    void page_opened(std::uint64_t id, const std::shared_ptr<Page>& page);
    void page_closed(std::uint64_t id, PageLife& life);
    // The page has gone: its channels close and what waits for that runs on a worker.
    void page_gone(PageLife& life);
    void on_text(Page& page, std::string_view text);
    void on_binary(Page& page, std::span<const std::uint8_t> frame);
    void dispatch(Page& page, std::uint64_t id, const std::string& cmd, const Json& args,
                  std::optional<Bytes> body, Duplicates duplicates = {});
    // A call with a raw body that came as an HTTP POST: checked as a page's WebSocket is.
    void on_posted(PostedCall call, std::function<void(CallAnswer)> reply);
    void send_text(std::uint64_t page, std::shared_ptr<const std::string> text);
    void send_binary(std::uint64_t page, std::vector<std::uint8_t> frame);
    void send_event(const std::shared_ptr<const std::string>& text);

    // Held by reference, so the registry must outlive the server.
    const CommandRegistry& registry_;
    // Commands a page may call. A registered command that is absent here is refused by name.
    std::set<std::string> allowed_;
    std::vector<std::string> extra_origins_;
    // Has a secret but no origins until start() knows the port, so it admits nobody before then.
    BridgeAccess access_;
    // When this is empty, shell commands run directly on the bridge's thread.
    ShellPoster shell_;
    std::string own_host_;
    std::uint16_t port_ = 0;
    WorkerPool workers_{kWorkerThreads};
    // Every other thread reaches the bridge's thread through it.
    std::shared_ptr<Outbox> outbox_;

    // The connections that are open, by id; each is kept alive by its own pending work.
    std::map<std::uint64_t, std::weak_ptr<Page>> pages_;
    // ~HttpConnection erases itself from this map and lowers the counters below. Destroying io_
    // can free the last connections, so the map and the counters must be declared before io_ to be
    // still alive at that point.
    std::map<HttpConnection*, std::weak_ptr<HttpConnection>> requests_;
    // Ids are not reused, so a late answer for a page that has gone cannot reach a newer one.
    std::uint64_t next_page_ = 1;
    // Connections being watched, and connections turned away for being too many that are still
    // being answered.
    std::size_t watched_ = 0;
    std::size_t turned_away_ = 0;
    // Set on the bridge's thread by close(). Handlers that were already due look at it, so that
    // they neither accept nor register anything after the cleanup.
    bool closed_ = false;

    // Destroyed first, with whatever its pending work holds.
    asio::io_context io_{1};
    // Keeps io_.run() from returning while nothing is pending; the destructor lets go of it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// Hands frames, events and answers from any thread to the bridge's thread, while it is there.
class BridgeServer::Impl::Outbox : public EventSink {
  public:
    explicit Outbox(Impl* impl) : impl_(impl) {}

    // Waits for a post() in progress, then turns later ones into no-ops. Worker jobs and event
    // senders may hold the outbox longer than the server lives.
    void detach() {
        std::lock_guard guard(mutex_);
        impl_ = nullptr;
    }

    template <typename F>
    void post(F work) {
        // Held across asio::post, so the server cannot detach and go away between the check and
        // the post. asio::post does not run the work inside the call, so work that posts again
        // does not meet its own lock.
        std::lock_guard guard(mutex_);
        if (!impl_) return;
        asio::post(impl_->io_, [impl = impl_, work = std::move(work)]() mutable { work(*impl); });
    }

    void post_text(std::uint64_t page, std::string text) {
        post([page, text = std::make_shared<const std::string>(std::move(text))](Impl& impl) {
            impl.send_text(page, text);
        });
    }
    void post_binary(std::uint64_t page, std::vector<std::uint8_t> frame) {
        post([page, frame = std::move(frame)](Impl& impl) mutable {
            impl.send_binary(page, std::move(frame));
        });
    }
    // Encodes on the caller's thread, once; the pages then share the one string.
    void emit(std::string_view event, const Json& payload) override {
        post([text = std::make_shared<const std::string>(wire::encode_event(event, payload))](
                 Impl& impl) { impl.send_event(text); });
    }

  private:
    std::mutex mutex_;
    Impl* impl_;
};

class BridgeServer::Impl::SocketChannel : public Channel {
  public:
    SocketChannel(std::shared_ptr<Outbox> outbox, std::uint64_t page, std::uint32_t id,
                  std::shared_ptr<PageLife> life)
        : outbox_(std::move(outbox)), page_(page), id_(id), life_(std::move(life)) {}

    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        // An early way out, not a guarantee: the page may close right after this check. The posted
        // frame then finds no page under its id and is dropped.
        if (!life_->open.load()) return std::unexpected("the window's video channel is closed");
        auto head = wire::channel_header(id_);
        std::vector<std::uint8_t> frame;
        // Header and message go into one buffer, since a channel frame travels as a single
        // WebSocket message.
        frame.reserve(head.size() + message.size());
        frame.insert(frame.end(), head.begin(), head.end());
        frame.insert(frame.end(), message.begin(), message.end());
        outbox_->post_binary(page_, std::move(frame));
        return {};
    }

    void when_closed(std::function<void()> gone) override {
        {
            // The flag is read under the same lock that page_gone() takes to clear it and swap the
            // list. The callback therefore either lands in the list before the swap or runs below;
            // it is neither lost nor run twice.
            std::lock_guard guard(life_->mutex);
            if (life_->open) {
                life_->on_close.push_back(std::move(gone));
                return;
            }
        }
        // Runs on the caller's thread with the lock already released, so the callback may use the
        // channel again.
        gone();
    }

  private:
    std::shared_ptr<Outbox> outbox_;
    std::uint64_t page_;
    std::uint32_t id_;
    std::shared_ptr<PageLife> life_;
};

// One page's WebSocket: calls in, answers, events and channel frames out, one write at a time.
class BridgeServer::Impl::Page : public std::enable_shared_from_this<Page> {
  public:
    Page(Impl& impl, tcp::socket socket, http::request<http::empty_body> request,
         std::string window)
        : impl_(impl),
          ws_(std::move(socket)),
          request_(std::move(request)),
          id_(impl.next_page_++),
          window_(std::move(window)) {}

    std::uint64_t id() const { return id_; }
    const std::string& window() const { return window_; }
    const std::shared_ptr<PageLife>& life() const { return life_; }

    void start() {
        // A page may stay quiet for as long as it is open; its end comes with the connection's.
        auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.read_message_max(kMaxMessage);
        // One frame per message, as the page's picture frames are sent whole.
        ws_.auto_fragment(false);
        beast::error_code ignored;
        // Video frames must not wait for Nagle's algorithm.
        ws_.next_layer().set_option(tcp::no_delay(true), ignored);
        // The page is registered once the handshake has succeeded, so no event is written before
        // it. On an error, or when the server closed meanwhile, returning drops the last reference
        // and with it the socket; close() has already emptied pages_ and would not find a page
        // added now.
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code error) {
            if (error || self->impl_.closed_) return;
            self->impl_.page_opened(self->id_, self);
            self->read();
        });
    }

    // A null text marks a binary message. A WebSocket stream allows one write at a time, so this
    // starts one just when none is running; otherwise the running write's handler picks the
    // message up in order.
    void send(std::shared_ptr<const std::string> text, std::vector<std::uint8_t> binary) {
        out_.push_back({std::move(text), std::move(binary)});
        if (!writing_) write_next();
    }

    // Ends the connection at once: the page sees it closed.
    void stop() {
        // Closes the socket without a WebSocket close frame. The pending read then fails and calls
        // page_closed(); if page_gone() has already run, its second run finds an empty list.
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
    }

  private:
    struct Out {
        std::shared_ptr<const std::string> text;
        std::vector<std::uint8_t> binary;
    };

    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            // Any failure, including the page closing its side, ends the page here: no further
            // read is started, so this handler's reference is not renewed.
            if (error) return self->impl_.page_closed(self->id_, *self->life_);
            auto data = self->in_.cdata();
            if (self->ws_.got_text())
                self->impl_.on_text(
                    *self, std::string_view(static_cast<const char*>(data.data()), data.size()));
            else
                self->impl_.on_binary(
                    *self, std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            // The view or span given to the handlers points into in_ and is valid up to this line,
            // so whatever a call keeps must be copied before they return.
            self->in_.consume(self->in_.size());
            // A large message's buffer is not kept for the small ones after it.
            if (self->in_.capacity() > 1024 * 1024) self->in_.shrink_to_fit();
            // The next message is read after the handler returns, so a page's calls are prepared
            // in the order they came, and a command run on this thread delays the ones behind it.
            self->read();
        });
    }

    void write_next() {
        writing_ = true;
        // The message stays at the front until its write ends, because the buffer points into it.
        // Pushing at the back of a deque leaves references to its elements valid, so send() may
        // queue more meanwhile.
        Out& next = out_.front();
        ws_.text(next.text != nullptr);
        asio::const_buffer buffer = next.text ? asio::const_buffer(asio::buffer(*next.text))
                                              : asio::const_buffer(asio::buffer(next.binary));
        ws_.async_write(buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->out_.pop_front();
            // After a failed write the rest of the queue is dropped, as the stream can carry
            // nothing more. writing_ then becomes false like after a normal end.
            if (error) self->out_.clear();
            if (self->out_.empty()) {
                self->writing_ = false;
                return;
            }
            self->write_next();
        });
    }

    Impl& impl_;
    websocket::stream<tcp::socket> ws_;
    http::request<http::empty_body> request_;
    beast::flat_buffer in_;
    std::deque<Out> out_;
    bool writing_ = false;
    const std::uint64_t id_;
    const std::string window_;
    // Shared with the page's channels, which may outlive the page and still ask whether it is
    // open.
    std::shared_ptr<PageLife> life_ = std::make_shared<PageLife>();
};

// A connection until it becomes a page's WebSocket: reads each request head as it arrives and
// answers it, and reads a posted call's body itself.
class BridgeServer::Impl::HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(Impl& impl, tcp::socket socket)
        : impl_(impl), socket_(std::move(socket)), timer_(impl.io_) {}

    // Runs when the last pending handler lets go of the connection, and undoes what start() or
    // turn_away() counted. A connection that became a page has already left watched_, which
    // leave() notices.
    ~HttpConnection() {
        impl_.requests_.erase(this);
        leave();
        if (turned_away_) --impl_.turned_away_;
    }

    void start() {
        impl_.requests_[this] = weak_from_this();
        ++impl_.watched_;
        counted_ = true;
        arm_idle();
        read();
    }

    // Answered like any refusal.
    void turn_away() {
        // Registered so that close() can find it, but counted in turned_away_ instead of watched_:
        // the short answers do not take the places of working connections.
        impl_.requests_[this] = weak_from_this();
        ++impl_.turned_away_;
        turned_away_ = true;
        refuse({503, "Service Unavailable", "Too many connections."});
    }

    // Pending reads, writes and waits end with an error, and their handlers release the
    // connection. The caller must hold a reference while this runs.
    void stop() {
        beast::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

  private:
    // Called when the socket goes to a Page and again by the destructor; counted_ makes the second
    // call do nothing.
    void leave() {
        if (!counted_) return;
        counted_ = false;
        --impl_.watched_;
    }

    void arm_idle() {
        // Setting a new expiry cancels the wait before it, whose handler then gets an error and
        // does nothing. One deadline is in force at a time.
        timer_.expires_after(kIdle);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->on_idle();
        });
    }

    void read() {
        // Tells drop() that a read is already in flight, so that two reads do not share buffer_.
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                self->reading_ = false;
                // The idle timer can end the connection while this read is pending; what arrives
                // then belongs to no request and goes the way of dropped input.
                if (self->ended_) return self->dropped(error, got);
                if (error) return self->stop();
                self->input_.append(self->buffer_.data(), got);
                self->process();
            });
    }

    // Follows the input: skips bodies, gathers heads, and hands each complete head on.
    void process() {
        std::size_t at = 0;
        while (at < input_.size()) {
            // A file request's body is not used, just stepped over. With 100 bytes left and 40 in
            // the input, 40 are skipped and 60 remain for the next read.
            if (body_left_ > 0) {
                std::size_t skipped = std::min<std::uint64_t>(body_left_, input_.size() - at);
                body_left_ -= skipped;
                at += skipped;
                continue;
            }
            std::size_t newline = input_.find('\n', at);
            std::size_t end = newline == std::string::npos ? input_.size() : newline + 1;
            // Lines are added one at a time, and a line cut off by the end of a read is added in
            // part. head_ keeps it, so the next read continues the same line and the checks below
            // see it whole.
            head_.append(input_, at, end - at);
            at = end;
            // Checked after each addition, so a head without any line end is stopped too, at most
            // one read's bytes past the limit.
            if (head_.size() > http_head::kMaxHead)
                return refuse(
                    {431, "Request Header Fields Too Large", "The request's header is too long."});
            if (newline == std::string::npos) break;
            // Empty lines between requests are allowed.
            if (head_ == "\r\n" || head_ == "\n") {
                head_.clear();
                continue;
            }
            // A head ends with an empty line, written with \r\n or a bare \n. "GET /
            // HTTP/1.1\r\nHost: x\r\n" goes on to the next line; the "\r\n" after it completes the
            // ending "\n\r\n".
            if (!head_.ends_with("\n\n") && !head_.ends_with("\n\r\n")) continue;
            // Leaves in input_ just what follows the head, which take_call() reads as the start of
            // the body. head_ is emptied too, since on_idle() takes a non-empty one for a request
            // half received.
            input_.erase(0, at);
            return on_head(std::exchange(head_, {}));
        }
        input_.clear();
        read();
    }

    // The head passes check_head() first, which also picks out posted calls, and then Beast's
    // parser, which yields the request used for files and the WebSocket.
    void on_head(const std::string& bytes) {
        auto head = http_head::check_head(bytes, impl_.own_host_);
        if (!head) return refuse(head.error());
        if (head->call) return take_call(std::move(*head));
        http::request_parser<http::empty_body> parser;
        // Twice the limit already enforced in process(), so the parser's own limit does not refuse
        // a head that was let through.
        parser.header_limit(2 * http_head::kMaxHead);
        // The parser stops after the header; the body is left to process().
        parser.eager(false);
        beast::error_code error;
        parser.put(asio::buffer(bytes), error);
        if (!parser.is_header_done())
            return refuse({400, "Bad Request", "The request is malformed."});
        arm_idle();
        // Set now but skipped after the answer: process() runs again when the file has been sent
        // and steps over this many bytes first.
        body_left_ = head->body;
        auto request = parser.release();
        if (http_head::target_path(view(request.target())) == "/bridge")
            return to_bridge(std::move(request));
        serve_file(request, head->upgrade);
    }

    // The bridge's address only ever upgrades to a page's WebSocket.
    void to_bridge(http::request<http::empty_body> request) {
        // Secret and origin are checked before the upgrade header, so a caller without them gets
        // 403 whatever else it sent.
        std::string_view target = view(request.target());
        if (!impl_.access_.admits(http_head::query_value(target, "secret"),
                                  view(request[http::field::origin])))
            return end_with(plain_answer(403, "Forbidden."));
        if (!same_letters(view(request[http::field::upgrade]), "websocket"))
            return end_with(plain_answer(400, "Expected a WebSocket upgrade."));
        timer_.cancel();
        // Gives the connection's place back: open pages do not count towards kMaxConnections.
        leave();
        ended_ = true;
        // Read before the request is moved away, because target is a view into it.
        std::string window = http_head::window_name(http_head::query_value(target, "window"));
        auto page = std::make_shared<Page>(impl_, std::move(socket_), std::move(request),
                                           std::move(window));
        // The Page now owns the socket. Nothing is pending on this connection any more, so it is
        // destroyed once the current handler returns.
        page->start();
    }

    void serve_file(const http::request<http::empty_body>& request, bool upgrade) {
        bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head)
            return end_with(plain_answer(405, "Method not allowed."));
        const EmbeddedFile* file = find_ui_file(http_head::target_path(view(request.target())));
        if (!file) return end_with(plain_answer(404, "Not found."));
        // Kept in a member, as the write goes on after this method returns and refers to the
        // response throughout.
        auto& response = response_.emplace(http::status::ok, request.version());
        bool brotli = accepts_brotli(view(request[http::field::accept_encoding]));
        if (brotli) {
            // The file is embedded in compressed form, so these bytes are sent as they are,
            // without a copy. Other clients get it unpacked into plain_, which has to live as long
            // as the write.
            response.body() = {reinterpret_cast<const char*>(file->brotli), file->brotli_size};
        } else {
            auto plain = decompress(*file);
            if (!plain) return end_with(plain_answer(500, plain.error()));
            plain_ = std::move(*plain);
            response.body() = {plain_.data(), plain_.size()};
        }
        bool page = std::string_view(file->path) == "/index.html";
        response.set(http::field::content_type, file->mime);
        // Set before a HEAD request's body is emptied further down, so HEAD reports the same
        // length as GET.
        response.content_length(response.body().size());
        if (brotli) response.set(http::field::content_encoding, "br");
        response.set(http::field::vary, "Accept-Encoding");
        response.set("X-Content-Type-Options", "nosniff");
        // Asset names carry a content hash; the page itself must be asked for again.
        response.set(http::field::cache_control, page ? "no-cache" : "max-age=31536000, immutable");
        if (page)
            response.set("Content-Security-Policy", page_policy(impl_.port_, PolicyIn::Header));
        // After an upgrade request that is not the bridge's, nothing more is read.
        bool keep = request.keep_alive() && !upgrade;
        response.keep_alive(keep);
        if (head) response.body() = {};
        http::async_write(socket_, response,
                          [self = shared_from_this(), keep](beast::error_code error, std::size_t) {
                              self->response_.reset();
                              self->plain_.clear();
                              // A message that closes the connection ends its write with
                              // end_of_stream.
                              if (error && error != http::error::end_of_stream) return self->stop();
                              // Sends nothing more, but goes through the same half-close and
                              // lingering as a last answer.
                              if (!keep) return self->end_with({});
                              // Goes on with input that arrived along with this request. No read
                              // runs during the write, so requests sent ahead are answered one by
                              // one, in order.
                              self->process();
                          });
    }

    // Reads a posted call's body into one buffer and hands the call on.
    void take_call(http_head::Head head) {
        call_ = PostedCall{std::move(*head.call), std::move(head.secret), std::move(head.origin),
                           Bytes(head.body)};
        // Part of the body often arrives with the head. For a body of 1000 bytes with 300 already
        // in input_, filled_ becomes 300 and read_body() asks for the other 700.
        filled_ = std::min<std::size_t>(input_.size(), call_.body.size());
        if (filled_ > 0) std::memcpy(call_.body.data(), input_.data(), filled_);
        // What came after the body would be a request sent ahead of the answer; the answer
        // closes the connection.
        input_.clear();
        // Makes on_idle() answer 408 for a stalled body, although head_ is empty and body_left_ is
        // 0 by now.
        in_call_ = true;
        arm_idle();
        read_body();
    }

    void read_body() {
        // An empty body is complete at once, so the call runs without another read.
        if (filled_ == call_.body.size()) return run_call();
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(call_.body.data() + filled_, call_.body.size() - filled_),
            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                self->reading_ = false;
                if (self->ended_) return self->dropped(error, 0);
                if (error) return self->stop();
                self->filled_ += got;
                // Each piece that arrives starts the ten seconds anew, so a large body may take
                // longer in all as long as it keeps coming.
                self->arm_idle();
                self->read_body();
            });
    }

    void run_call() {
        // The answer may take long (a slow phone); the connection is not idle meanwhile.
        timer_.cancel();
        // Weak, so that a command still running does not keep the outbox alive. If it has gone,
        // the answer is dropped.
        std::weak_ptr<Outbox> outbox = impl_.outbox_;
        impl_.on_posted(std::exchange(call_, {}),
                        [self = shared_from_this(), outbox](CallAnswer answer) {
                            // The answer may come from a worker or the shell's thread, while the
                            // socket belongs to the bridge's thread; hence the way through the
                            // outbox.
                            if (auto box = outbox.lock())
                                box->post([self, text = call_answer(answer)](Impl&) mutable {
                                    self->end_with(std::move(text));
                                });
                        });
    }

    void on_idle() {
        if (ended_) return;
        // Nothing was begun, so the connection is just closed from this side without an answer. A
        // half-received head, body or call gets a 408 instead.
        if (head_.empty() && body_left_ == 0 && !in_call_) {
            ended_ = true;
            beast::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            return linger();
        }
        refuse({408, "Request Timeout", "The request took too long."});
    }

    void refuse(const http_head::Refusal& refusal) { end_with(http_head::refusal_answer(refusal)); }

    // Answers and says that nothing more comes, then reads and drops what the client still
    // sends for a while: closing with input unread would reset the connection and could lose
    // the answer.
    void end_with(std::string answer) {
        // From here on, a read still in flight hands its bytes to dropped() instead of starting
        // another request.
        ended_ = true;
        timer_.cancel();
        // Held in a member because the write refers to it until it completes.
        out_ = std::move(answer);
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (error) return self->stop();
                              beast::error_code ignored;
                              self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              self->linger();
                          });
    }

    void linger() {
        lingering_ = true;
        // The client closed its side while the answer was being written, so there is nothing left
        // to wait for.
        if (peer_done_) return stop();
        timer_.expires_after(kLinger);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->stop();
        });
        drop();
    }

    void drop() {
        // A read begun before the connection ended may still be pending. Its handler arrives in
        // dropped(), which calls this method again.
        if (reading_) return;
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](beast::error_code error, std::size_t got) {
                self->reading_ = false;
                self->dropped(error, got);
            });
    }

    // Input that came after the connection's last answer began.
    void dropped(beast::error_code error, std::size_t got) {
        // Counts over the whole ending, so a client that keeps sending is cut off after 1 MiB even
        // before the two seconds are over.
        dropped_ += got;
        if (dropped_ > kLingerBytes) return stop();
        if (error) {
            // The answer may still be on its way out.
            if (lingering_) return stop();
            // Remembered for linger(), which then closes as soon as the answer is written.
            peer_done_ = true;
            return;
        }
        // While the answer is still being written no new read starts; linger() begins them.
        if (lingering_) drop();
    }

    Impl& impl_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 16 * 1024> buffer_;
    std::string input_;  // read and not yet followed
    std::string head_;   // the head being gathered
    std::uint64_t body_left_ = 0;
    std::optional<http::response<http::span_body<const char>>> response_;
    std::string plain_;  // a file's decompressed body while it is sent
    PostedCall call_;
    std::size_t filled_ = 0;
    bool in_call_ = false;
    std::string out_;
    std::size_t dropped_ = 0;
    bool counted_ = false;
    bool turned_away_ = false;
    bool ended_ = false;  // answering for the last time
    bool reading_ = false;
    bool lingering_ = false;
    bool peer_done_ = false;
};

BridgeServer::Impl::Impl(const CommandRegistry& registry)
    : registry_(registry),
      access_(random_secret(32), {}),
      outbox_(std::make_shared<Outbox>(this)) {}

// The order matters: first no other thread can post any more, then close() ends the connections
// while the thread still runs, and after that the thread is stopped and joined. Members are
// destroyed when nothing runs on io_ any longer.
BridgeServer::Impl::~Impl() {
    outbox_->detach();
    close();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

bool BridgeServer::Impl::start() {
    beast::error_code error;
    // Port 0 lets the system pick a free port, which is known after the bind. The own host name
    // and the page's origin are therefore built below.
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol(), error);
    if (!error) acceptor_.bind(loopback, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    // No thread has been started at this point, so a later close() returns at once.
    if (error) return false;
    port_ = acceptor_.local_endpoint().port();
    own_host_ = fmt::format("127.0.0.1:{}", port_);
    std::vector<std::string> origins{fmt::format("http://127.0.0.1:{}", port_)};
    origins.insert(origins.end(), extra_origins_.begin(), extra_origins_.end());
    // Keeps the secret made in the constructor and adds the origins, so an origin added after this
    // has no effect.
    access_ = BridgeAccess(access_.secret(), std::move(origins));
    accept();
    // Started last, so the thread finds the port, host and origins already set.
    thread_ = std::thread([this] { io_.run(); });
    return true;
}

// Does its work on the bridge's thread and waits for it, so it must not be called from that
// thread, which would wait for itself. It may be called twice: the thread stays joinable until the
// destructor, and the second run finds nothing left to close.
void BridgeServer::Impl::close() {
    // Without a running thread the posted work would not run and the wait below would not end.
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::post(io_, [this, &done] {
        closed_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        // Taken out first, so that text and frames already posted find no page to go to.
        auto pages = std::move(pages_);
        pages_.clear();
        for (auto& [id, weak] : pages) {
            if (auto page = weak.lock()) {
                page_gone(*page->life());
                page->stop();
            }
        }
        // Strong references are gathered before any connection is stopped: a connection that dies
        // erases itself from requests_, which would break a loop over that map.
        std::vector<std::shared_ptr<HttpConnection>> open;
        for (auto& [raw, weak] : requests_)
            if (auto connection = weak.lock()) open.push_back(std::move(connection));
        for (auto& connection : open) connection->stop();
        done.set_value();
    });
    done.get_future().wait();
}

void BridgeServer::Impl::accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
        // Ends the chain of accepts; other errors fall through to the next accept().
        if (error == asio::error::operation_aborted || closed_) return;
        if (!error) {
            // With 64 connections watched, the next ones get a 503, up to 64 of those at a time,
            // and beyond that they are closed unanswered.
            if (watched_ < kMaxConnections) {
                std::make_shared<HttpConnection>(*this, std::move(socket))->start();
            } else if (turned_away_ < kMaxConnections) {
                std::make_shared<HttpConnection>(*this, std::move(socket))->turn_away();
            } else {
                // So many come that only closing them keeps up.
                beast::error_code ignored;
                // Lingering for zero seconds makes close() reset the connection, so no socket
                // state stays behind for it.
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
            }
        }
        accept();
    });
}

void BridgeServer::Impl::page_opened(std::uint64_t id, const std::shared_ptr<Page>& page) {
    pages_[id] = page;
}

void BridgeServer::Impl::page_closed(std::uint64_t id, PageLife& life) {
    page_gone(life);
    pages_.erase(id);
}

void BridgeServer::Impl::page_gone(PageLife& life) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard guard(life.mutex);
        // Cleared in the same locked step that takes the callbacks, so when_closed() sees either
        // both or neither.
        life.open = false;
        waiting.swap(life.on_close);
    }
    // Started outside the lock and on workers, so a callback that blocks holds up neither the
    // bridge nor a channel asking for the lock.
    for (auto& gone : waiting) workers_.start(std::move(gone));
}

void BridgeServer::Impl::on_text(Page& page, std::string_view text) {
    auto call = wire::parse_text_call(text);
    if (!call) {
        // A bad call still carries an id, so the page can be told which call failed. A malformed
        // message has none and is just logged.
        if (auto* bad = std::get_if<wire::BadCall>(&call.error()))
            outbox_->post_text(page.id(), wire::encode_err(bad->id, bad->error));
        else
            std::fprintf(stderr, "[bridge] dropped a message: %s\n",
                         std::get<wire::Malformed>(call.error()).why.c_str());
        return;
    }
    dispatch(page, call->id, call->cmd, call->args, std::nullopt, std::move(call->duplicates));
}

void BridgeServer::Impl::on_binary(Page& page, std::span<const std::uint8_t> frame) {
    auto call = wire::parse_binary_call(frame);
    if (!call) {
        std::fprintf(stderr, "[bridge] dropped a message: %s\n", call.error().why.c_str());
        return;
    }
    // A binary call brings its data as the body, so its arguments are an empty object.
    dispatch(page, call->id, call->cmd, Json::object(), std::move(call->body));
}

void BridgeServer::Impl::dispatch(Page& page, std::uint64_t id, const std::string& cmd,
                                  const Json& args, std::optional<Bytes> body,
                                  Duplicates duplicates) {
    std::uint64_t connection = page.id();
    // Refuses registered commands alone. A name the registry does not know passes and is left to
    // prepare().
    if (registry_.contains(cmd) && !allowed_.contains(cmd)) {
        outbox_->post_text(connection,
                           wire::encode_err(id, fmt::format("The page may not call \"{}\".", cmd)));
        return;
    }
    auto life = page.life();
    auto call = registry_.prepare(
        cmd, args, std::move(body),
        [&](std::uint32_t channel) {
            return std::make_shared<SocketChannel>(outbox_, connection, channel, life);
        },
        std::move(duplicates), page.window());
    if (!call) {
        outbox_->post_text(connection, wire::encode_err(id, call.error()));
        return;
    }
    // Captures the page's id, not the page, since the command may finish after the page has
    // closed. send_text() then finds no entry and drops the answer.
    auto answer = [outbox = outbox_, connection, id](const CommandResult& result) {
        outbox->post_text(connection, result ? wire::encode_ok(id, *result)
                                             : wire::encode_err(id, result.error()));
    };
    if (call->runs_on() == RunsOn::Shell && shell_) {
        shell_([call = std::move(*call), answer] { answer(call.run()); });
        return;
    }
    // Runs right here, which holds up each connection until it returns, so such commands must be
    // quick. Shell commands also come this way when no poster is set.
    if (call->runs_on() != RunsOn::Worker) {
        answer(call->run());
        return;
    }
    // Calls on workers may finish in another order than they came; the id in each answer lets the
    // page match them.
    workers_.start([call = std::move(*call), answer] { answer(call.run()); });
}

void BridgeServer::Impl::on_posted(PostedCall posted, std::function<void(CallAnswer)> reply) {
    if (!access_.admits(posted.secret, posted.origin)) {
        // Leaves allow_origin empty, so the caller's page cannot read the refusal.
        reply({403, "Forbidden.\n", false, {}});
        return;
    }
    const std::string& cmd = posted.command;
    std::string origin = posted.origin;
    auto err = [&](const std::string& text) {
        // A failed command is still status 200: the page finds the failure under "err" in the
        // JSON, and other statuses are left to refusals.
        reply({200, posted_answer(std::unexpected(text)), true, origin});
    };
    if (registry_.contains(cmd) && !allowed_.contains(cmd)) {
        err(fmt::format("The page may not call \"{}\".", cmd));
        return;
    }
    // A channel needs the page's WebSocket.
    auto call = registry_.prepare(cmd, Json::object(), std::move(posted.body),
                                  [](std::uint32_t) { return std::shared_ptr<Channel>(); });
    if (!call) {
        err(call.error());
        return;
    }
    auto answer = [reply, origin](const CommandResult& result) {
        // Captures copies of reply and origin, as the command may finish on another thread after
        // this method has returned.
        reply({200, posted_answer(result), true, origin});
    };
    if (call->runs_on() == RunsOn::Shell && shell_) {
        shell_([call = std::move(*call), answer] { answer(call.run()); });
        return;
    }
    if (call->runs_on() != RunsOn::Worker) {
        answer(call->run());
        return;
    }
    workers_.start([call = std::move(*call), answer] { answer(call.run()); });
}

void BridgeServer::Impl::send_text(std::uint64_t page, std::shared_ptr<const std::string> text) {
    auto found = pages_.find(page);
    if (found == pages_.end()) return;
    // The map holds weak pointers, so an entry alone does not mean that the page still exists.
    if (auto open = found->second.lock()) open->send(std::move(text), {});
}

void BridgeServer::Impl::send_binary(std::uint64_t page, std::vector<std::uint8_t> frame) {
    auto found = pages_.find(page);
    if (found == pages_.end()) return;
    if (auto open = found->second.lock()) open->send(nullptr, std::move(frame));
}

void BridgeServer::Impl::send_event(const std::shared_ptr<const std::string>& text) {
    // Reaches each page that has finished its handshake; they all share the one encoded string, so
    // nothing is copied per page.
    for (auto& [id, weak] : pages_)
        if (auto page = weak.lock()) page->send(text, {});
}

BridgeServer::BridgeServer(const CommandRegistry& registry)
    : impl_(std::make_unique<Impl>(registry)) {}

BridgeServer::~BridgeServer() = default;

// Call before start(): the bridge's thread reads the set without a lock.
void BridgeServer::allow(std::set<std::string> allowed) {
    impl_->allowed_ = std::move(allowed);
}

void BridgeServer::add_origin(const std::string& origin) {
    impl_->extra_origins_.push_back(origin);
}

void BridgeServer::run_shell_commands_with(ShellPoster post) {
    impl_->shell_ = std::move(post);
}

bool BridgeServer::start() {
    return impl_->start();
}

std::uint16_t BridgeServer::port() const {
    return impl_->port_;
}

const std::string& BridgeServer::secret() const {
    return impl_->access_.secret();
}

std::string BridgeServer::page_url() const {
    // The secret sits in the fragment, which browsers keep to themselves and do not send with the
    // request. The address is usable after start(), as the port is 0 before.
    return fmt::format("http://127.0.0.1:{}/#secret={}", impl_->port_, impl_->access_.secret());
}

void BridgeServer::emit(std::string_view event, const Json& payload) {
    impl_->outbox_->emit(event, payload);
}

std::shared_ptr<EventSink> BridgeServer::events() const {
    // The sink may be kept longer than the server; once the server has detached, emitting through
    // it does nothing.
    return impl_->outbox_;
}

void BridgeServer::close() {
    impl_->close();
}

bool BridgeServer::wait_for_workers(int ms) {
    return impl_->workers_.wait_for_done(ms);
}

}  // namespace talvio
