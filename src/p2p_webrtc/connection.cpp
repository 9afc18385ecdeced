// The peer connection on GStreamer's webrtcbin. Every webrtcbin callback only records what
// happened and wakes the waiting task; state changes, transport property reads and teardown
// run on the connection's own layer thread, never in a callback (they hang there).
#define GST_USE_UNSTABLE_API 1
#include "p2p_webrtc/connection.hpp"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runtime/async.hpp"
#include "core/runtime/semaphore.hpp"
#include "p2p_webrtc/gst_walk.hpp"
#include "p2p_webrtc/transfer_values.hpp"

namespace brisel::p2p_webrtc {

namespace {

using Clock = std::chrono::steady_clock;

bool is_credential_domain(const GLogField* fields, gsize count) {
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 || fields[i].value == nullptr) continue;
    const auto* domain = static_cast<const char*>(fields[i].value);
    const std::size_t length = fields[i].length < 0 ? std::strlen(domain) : static_cast<std::size_t>(fields[i].length);
    return std::string_view(domain, length).starts_with("libnice");
  }
  return false;
}

// libnice ("libnice", "libnice-stun", ...) prints TURN user names and credentials in clear in
// its debug and informational messages ("added relay server ... with user/pass : ..."), which
// GLib writes to standard error, and from there to the journal, whenever G_MESSAGES_DEBUG or
// NICE_DEBUG asks for them. Those messages are dropped whatever the environment says; warnings
// and errors, and every other domain, go to GLib's own writer.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  constexpr int chatty = G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG;
  if ((level & chatty) != 0 && (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0 &&
      is_credential_domain(fields, count))
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default(level, fields, count, nullptr);
}

void init_gstreamer_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before anything of the stack can log. GLib allows one writer per process; nothing else in
    // the client sets one.
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    gst_init(nullptr, nullptr);
    // webrtcbin writes TURN URIs, credentials included, into the debug log: no debug output
    // at all, whatever the environment asks for.
    gst_debug_set_active(FALSE);
    gst_debug_set_default_threshold(GST_LEVEL_NONE);
    gst_debug_remove_log_function(nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
  });
}

// One wait of a task: fired by a notification or by its timer, whichever comes first.
struct Waiter {
  std::mutex m;
  std::move_only_function<void()> fire;
  void trigger() {
    std::move_only_function<void()> f;
    {
      std::lock_guard lock(m);
      f = std::move(fire);
      fire = nullptr;
    }
    if (f) f();
  }
};

}  // namespace

bool walk_gst_iterator(GstIterator* iterator, void (*each)(const GValue* item, void* data), void* data) {
  for (;;) {
    switch (gst_iterator_foreach(iterator, each, data)) {
      case GST_ITERATOR_RESYNC: gst_iterator_resync(iterator); break;
      case GST_ITERATOR_ERROR: return false;
      default: return true;
    }
  }
}

namespace detail {

struct ChannelImpl;

struct PeerImpl {
  // Everything below is guarded by `m`.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Waiter>> waiters;

  bool gathering_complete = false;
  std::deque<P2pPeerState> state_events;
  bool states_ended = false;
  std::deque<std::shared_ptr<ChannelImpl>> incoming_channels;
  bool incoming_ended = false;
  bool peer_channel_seen = false;  // the one channel of the peer's that is kept
  bool torn_down = false;

  runtime::AsyncSemaphore state_lock;
  runtime::AsyncSemaphore incoming_lock;

  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<ChannelImpl> own_channel;
  std::vector<std::shared_ptr<ChannelImpl>> channels;  // every channel seen, for teardown

  // The layer thread and its jobs.
  std::mutex jm;
  std::condition_variable jcv;
  std::deque<std::move_only_function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  PeerImpl() {
    thread = std::thread([this] {
      for (;;) {
        std::move_only_function<void()> job;
        {
          std::unique_lock lock(jm);
          jcv.wait(lock, [&] { return stopping || !jobs.empty(); });
          if (jobs.empty()) return;
          job = std::move(jobs.front());
          jobs.pop_front();
        }
        job();
      }
    });
  }
  ~PeerImpl();

  void post_job(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(jm);
      jobs.push_back(std::move(job));
    }
    jcv.notify_one();
  }

  // Wakes every waiting task so it checks its condition again. Called with `m` not held.
  void notify() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(m);
      woken.swap(waiters);
    }
    cv.notify_all();
    for (auto& w : woken) w->trigger();
  }

  void push_state(P2pPeerState state) {
    {
      std::lock_guard lock(m);
      if (states_ended) return;
      if (state_events.size() < state_event_capacity) state_events.push_back(state);
    }
    notify();
  }

  void teardown();
};

struct ChannelImpl {
  PeerImpl* peer = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  // Guarded by peer->m.
  bool open = false;
  bool closed = false;
  bool forwarding_ended = false;
  std::deque<std::vector<std::uint8_t>> inbound;
  std::uint64_t low_events = 0;  // on-buffered-amount-low seen
  Clock::time_point last_send{};
  std::uint64_t low_threshold = 0;
  runtime::AsyncSemaphore inbound_lock;

  void deliver(const void* data, std::size_t size) {
    {
      std::lock_guard lock(peer->m);
      if (forwarding_ended) return;
      // Never wait here: this is webrtcbin's one callback thread. A message that finds the
      // queue full ends the forwarding like an oversized one.
      if (size > max_inbound_message || inbound.size() >= inbound_capacity) {
        forwarding_ended = true;
      } else {
        auto bytes = static_cast<const std::uint8_t*>(data);
        inbound.emplace_back(bytes, bytes + size);
      }
    }
    peer->notify();
  }
  void end(bool close_seen) {
    {
      std::lock_guard lock(peer->m);
      forwarding_ended = true;
      if (close_seen) closed = true;
    }
    peer->notify();
  }
};

namespace {

// ---- callbacks (webrtcbin's thread: record and wake, nothing else) --------------------------

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelImpl*>(data);
  {
    std::lock_guard lock(c->peer->m);
    c->open = true;
  }
  c->peer->notify();
}
void on_channel_close(GstWebRTCDataChannel*, gpointer data) { static_cast<ChannelImpl*>(data)->end(true); }
void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) { static_cast<ChannelImpl*>(data)->end(false); }
void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* p = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  static_cast<ChannelImpl*>(data)->deliver(p, size);
}
void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  static_cast<ChannelImpl*>(data)->deliver(text, text != nullptr ? std::strlen(text) : 0);
}
void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelImpl*>(data);
  {
    std::lock_guard lock(c->peer->m);
    ++c->low_events;
  }
  c->peer->notify();
}

std::shared_ptr<ChannelImpl> attach_channel(PeerImpl* peer, GstWebRTCDataChannel* channel) {
  auto c = std::make_shared<ChannelImpl>();
  c->peer = peer;
  c->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
  g_signal_connect(channel, "on-open", G_CALLBACK(on_channel_open), c.get());
  g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), c.get());
  g_signal_connect(channel, "on-error", G_CALLBACK(on_channel_error), c.get());
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_message_data), c.get());
  g_signal_connect(channel, "on-message-string", G_CALLBACK(on_message_string), c.get());
  g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(on_buffered_low), c.get());
  GstWebRTCDataChannelState state{};
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) c->open = true;
  return c;
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* p = static_cast<PeerImpl*>(data);
  {
    std::lock_guard lock(p->m);
    // Only the first channel the peer opens is kept; every later one is closed at once, with no
    // handler attached, so nothing it carries is queued. The close runs on the layer thread.
    if (p->peer_channel_seen || p->incoming_ended) {
      auto* extra = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
      p->post_job([p, extra] {
        if (!p->torn_down) gst_webrtc_data_channel_close(extra);
        gst_object_unref(extra);
      });
      return;
    }
    p->peer_channel_seen = true;
  }
  auto c = attach_channel(p, channel);
  {
    std::lock_guard lock(p->m);
    p->channels.push_back(c);
    p->incoming_channels.push_back(c);
  }
  p->notify();
}

void on_gathering_state(GObject* object, GParamSpec*, gpointer data) {
  auto* p = static_cast<PeerImpl*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(object, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  {
    std::lock_guard lock(p->m);
    p->gathering_complete = true;
  }
  p->notify();
}

std::optional<std::string> remote_certificate(GstElement* webrtc);
std::optional<std::string> remote_sdp(GstElement* webrtc);

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  auto* p = static_cast<PeerImpl*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &state, nullptr);
  std::optional<P2pPeerState> mapped;
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: mapped = P2pPeerState::connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: mapped = P2pPeerState::disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: mapped = P2pPeerState::failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: mapped = P2pPeerState::closed; break;
    default: return;
  }
  // The state goes through the layer thread, so that "connected" is delivered only after the
  // peer's DTLS certificate was compared with the remote description's fingerprint (webrtcbin
  // does not compare them).
  p->post_job([p, s = *mapped] {
    if (p->torn_down) return;
    P2pPeerState delivered = s;
    if (s == P2pPeerState::connected) {
      auto cert = remote_certificate(p->webrtc);
      auto sdp = remote_sdp(p->webrtc);
      if (!cert || !sdp || !certificate_matches_fingerprint(*cert, *sdp)) delivered = P2pPeerState::failed;
    }
    p->push_state(delivered);
  });
}

// ---- reads on the layer thread ---------------------------------------------------------------

GstWebRTCDTLSTransport* dtls_transport(GstElement* webrtc) {
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return nullptr;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  gst_object_unref(sctp);
  return dtls;
}

std::optional<std::string> remote_certificate(GstElement* webrtc) {
  GstWebRTCDTLSTransport* dtls = dtls_transport(webrtc);
  if (dtls == nullptr) return std::nullopt;
  gchar* pem = nullptr;
  g_object_get(dtls, "remote-certificate", &pem, nullptr);
  gst_object_unref(dtls);
  if (pem == nullptr) return std::nullopt;
  std::string out(pem);
  g_free(pem);
  return out;
}

std::optional<SessionDescription> description_property(GstElement* webrtc, const char* name) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, name, &desc, nullptr);
  if (desc == nullptr) return std::nullopt;
  SessionDescription out;
  switch (desc->type) {
    case GST_WEBRTC_SDP_TYPE_OFFER: out.type = "offer"; break;
    case GST_WEBRTC_SDP_TYPE_ANSWER: out.type = "answer"; break;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: out.type = "pranswer"; break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: out.type = "rollback"; break;
    default: out.type = "Unspecified"; break;
  }
  gchar* text = desc->sdp != nullptr ? gst_sdp_message_as_text(desc->sdp) : nullptr;
  if (text != nullptr) {
    out.sdp = text;
    g_free(text);
  }
  gst_webrtc_session_description_free(desc);
  return out;
}

std::optional<std::string> remote_sdp(GstElement* webrtc) {
  auto d = description_property(webrtc, "remote-description");
  if (!d) return std::nullopt;
  return d->sdp;
}

void restrict_host_candidates(GstElement* webrtc, bool loopback_only) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    std::vector<std::string> addresses;
    if (loopback_only) {
      addresses.push_back("127.0.0.1");
    } else {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
          if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
          if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
          char text[INET_ADDRSTRLEN] = {};
          auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
          if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
        }
        freeifaddrs(list);
      }
    }
    for (const auto& text : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

void on_agent_closed(GObject*, GAsyncResult*, gpointer data) {
  auto* closed = static_cast<std::shared_ptr<bool>*>(data);
  **closed = true;
  delete closed;
}

gboolean on_close_wait_over(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Runs `context`, the calling thread's default, until the close has ended or `limit_ms` passed.
void run_until_closed(GMainContext* context, const bool& closed, guint limit_ms) {
  bool over = false;
  GSource* limit = g_timeout_source_new(limit_ms);
  g_source_set_callback(limit, on_close_wait_over, &over, nullptr);
  g_source_attach(limit, context);
  while (!closed && !over) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
}

// The longest a close that outlived its second is followed: past the stack's own retransmissions
// of the release (under 40 s), after which it has answered or given up.
constexpr guint late_close_limit_ms = 120000;

// Runs a close's context on a thread of its own until the close has ended (or the limit passed),
// then lets go of the connection it kept.
void follow_late_close(GMainContext* context, std::shared_ptr<bool> closed, GstElement* webrtc) {
  std::thread([context, closed, webrtc] {
    g_main_context_push_thread_default(context);
    run_until_closed(context, *closed, late_close_limit_ms);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    gst_object_unref(webrtc);
  }).detach();
}

// Gives the TURN server its allocations back (a refresh with lifetime 0 each), so that it
// closes them now rather than when they expire; waits at most a second. Until the agent's
// callback has run, the pending close keeps the agent, and with it the connection's sockets,
// alive. The agent delivers that callback through the main context that is the thread's default
// when the close starts: the layer thread makes one of its own the default and runs it while it
// waits, so the close completes in every process, whether anything runs GLib's global default
// context or not. A close that outlives the second (the server does not answer: a dead TURN
// path) keeps that context and the connection's webrtcbin, whose thread runs the agent's
// retransmissions, and a thread of its own runs the context until the close ends, so that every
// closed connection is released.
void release_turn_allocations(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Shared with the callback, which may still come after a wait that ran out.
    auto closed = std::make_shared<bool>(false);
    nice_agent_close_async(agent, on_agent_closed, new std::shared_ptr<bool>(closed));
    run_until_closed(context, *closed, 1000);
    g_main_context_pop_thread_default(context);
    if (*closed)
      g_main_context_unref(context);
    else
      follow_late_close(context, closed, GST_ELEMENT(gst_object_ref(webrtc)));
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

void flush_sink_pad(const GValue* pad, gpointer) {
  gst_pad_send_event(GST_PAD(g_value_get_object(pad)), gst_event_new_flush_start());
}

void flush_encoder_sink_pads(const GValue* encoder, gpointer) {
  GstIterator* pads = gst_element_iterate_sink_pads(GST_ELEMENT(g_value_get_object(encoder)));
  (void)walk_gst_iterator(pads, flush_sink_pad, nullptr);
  gst_iterator_free(pads);
}

// sctpenc waits in its chain function, holding the stream lock of its sink pad, until the
// association takes the message; a peer that went away without closing never makes room, and
// the state change to NULL would wait for that chain forever (minutes, until the association
// gives up). A flush on its sink pads ends that wait: the chain returns and the pads deactivate.
// The walks start over when the bin changes under them; a pad flushed twice stays flushed.
void flush_sctp_encoders(GstElement* pipeline) {
  GstIterator* encoders = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "sctpenc");
  (void)walk_gst_iterator(encoders, flush_encoder_sink_pads, nullptr);
  gst_iterator_free(encoders);
}

}  // namespace

void PeerImpl::teardown() {
  // On the layer thread: close the channels, wait at most 2 s for the close, then stop.
  std::vector<std::shared_ptr<ChannelImpl>> all;
  {
    std::lock_guard lock(m);
    if (torn_down) return;
    all = channels;
  }
  bool any_open = false;
  for (auto& c : all) {
    bool open_now = false;
    {
      std::lock_guard lock(m);
      open_now = c->open && !c->closed;
    }
    if (open_now) {
      // What the channel still holds goes out first: the last answer of a stream is often sent
      // just before the close, and the stack's close can overtake a message it has taken but
      // not yet put on the wire. At most a second for the channel to empty, and a quarter of a
      // second after the last send.
      for (int i = 0; i < 200; ++i) {
        guint64 buffered = 0;
        g_object_get(c->channel, "buffered-amount", &buffered, nullptr);
        if (buffered == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      Clock::time_point linger_until;
      {
        std::lock_guard lock(m);
        linger_until = c->last_send + std::chrono::milliseconds(250);
      }
      if (Clock::now() < linger_until) std::this_thread::sleep_until(linger_until);
      gst_webrtc_data_channel_close(c->channel);
      any_open = true;
    }
  }
  if (any_open) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(2), [&] {
      return std::all_of(all.begin(), all.end(), [](const auto& c) { return c->closed || !c->open; });
    });
  }
  for (auto& c : all) g_signal_handlers_disconnect_by_data(c->channel, c.get());
  if (webrtc != nullptr) g_signal_handlers_disconnect_by_data(webrtc, this);
  if (webrtc != nullptr) release_turn_allocations(webrtc);
  if (pipeline != nullptr) {
    flush_sctp_encoders(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  for (auto& c : all) {
    gst_object_unref(c->channel);
    c->channel = nullptr;
  }
  pipeline = nullptr;
  webrtc = nullptr;
  {
    std::lock_guard lock(m);
    torn_down = true;
    states_ended = true;
    incoming_ended = true;
    for (auto& c : all) {
      c->forwarding_ended = true;
      c->closed = true;
    }
  }
  notify();
}

PeerImpl::~PeerImpl() {
  post_job([this] { teardown(); });
  {
    std::lock_guard lock(jm);
    stopping = true;
  }
  jcv.notify_one();
  if (thread.joinable()) thread.join();
}

}  // namespace detail

namespace {

using detail::ChannelImpl;
using detail::PeerImpl;

// Suspends until `ready()` (evaluated under the peer's lock) or the deadline; true when ready.
template <class Ready>
asio::awaitable<bool> wait_until(PeerImpl& p, Clock::time_point deadline, Ready ready) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    auto waiter = std::make_shared<Waiter>();
    bool done = false;
    // Once the waiter is published, a notification on another thread may resume this
    // coroutine at once: the timer is started before, and nothing of the frame is touched after.
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&p, &ready, &done, deadline, timer, waiter](auto handler) {
          waiter->fire = [handler = std::move(handler)]() mutable {
            auto hex = asio::get_associated_executor(handler);
            asio::post(hex, std::move(handler));
          };
          std::unique_lock lock(p.m);
          if (ready()) {
            done = true;
          } else if (Clock::now() < deadline) {
            timer->async_wait([waiter](const asio::error_code&) { waiter->trigger(); });
            p.waiters.push_back(waiter);
            return;
          }
          lock.unlock();
          waiter->trigger();
        },
        asio::use_awaitable);
    co_await std::move(operation);
    timer->cancel();
    if (done) co_return true;
    {
      std::lock_guard lock(p.m);
      if (ready()) co_return true;
    }
    if (Clock::now() >= deadline) co_return false;
  }
}

Clock::time_point deadline_after(Clock::duration limit) {
  auto now = Clock::now();
  return limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
}

// Runs `fn` on the connection's layer thread and resumes with its value.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_layer(PeerImpl& p, F fn) {
  using R = std::invoke_result_t<F&>;
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&p, &fn](auto handler) {
        p.post_job([fn = std::move(fn), handler = std::move(handler)]() mutable {
          R r = fn();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(operation);
}

// A webrtcbin promise's outcome, delivered from its thread.
struct PromiseSlot {
  PeerImpl* peer = nullptr;
  bool done = false;  // guarded by peer->m
  GstPromise* promise = nullptr;
};

void on_promise_changed(GstPromise*, gpointer data) {
  auto* slot = static_cast<std::shared_ptr<PromiseSlot>*>(data);
  {
    std::lock_guard lock((*slot)->peer->m);
    (*slot)->done = true;
  }
  (*slot)->peer->notify();
}

std::shared_ptr<PromiseSlot> new_promise_slot(PeerImpl& p) {
  auto slot = std::make_shared<PromiseSlot>();
  slot->peer = &p;
  slot->promise =
      gst_promise_new_with_change_func(on_promise_changed, new std::shared_ptr<PromiseSlot>(slot),
                                       [](gpointer data) { delete static_cast<std::shared_ptr<PromiseSlot>*>(data); });
  return slot;
}

constexpr auto promise_limit = std::chrono::seconds(30);

// Waits for the promise: whether it was answered without an error, and its reply (which may
// be none; owned by the promise).
struct PromiseReply {
  bool ok = false;
  const GstStructure* reply = nullptr;
};
asio::awaitable<PromiseReply> await_promise(PeerImpl& p, const std::shared_ptr<PromiseSlot>& slot) {
  auto ready = [&slot] { return slot->done; };
  bool done = co_await wait_until(p, deadline_after(promise_limit), ready);
  if (!done || gst_promise_wait(slot->promise) != GST_PROMISE_RESULT_REPLIED) co_return PromiseReply{};
  const GstStructure* reply = gst_promise_get_reply(slot->promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) co_return PromiseReply{};
  co_return PromiseReply{true, reply};
}

struct PromiseRef {
  std::shared_ptr<PromiseSlot> slot;
  ~PromiseRef() {
    if (slot && slot->promise != nullptr) gst_promise_unref(slot->promise);
  }
};

asio::awaitable<Status<P2pAttemptFailure>> create_and_set_local(const P2pPeerSession& session, bool offer) {
  auto& p = *session.impl;
  PromiseRef create{new_promise_slot(p)};
  auto emit_create = [&p, promise = create.slot->promise, offer] {
    if (p.torn_down) return false;
    g_signal_emit_by_name(p.webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    return true;
  };
  if (!co_await on_layer(p, std::move(emit_create))) co_return fail(P2pAttemptFailure::unavailable);
  auto created = co_await await_promise(p, create.slot);
  if (!created.ok || created.reply == nullptr) co_return fail(P2pAttemptFailure::unavailable);
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(created.reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc == nullptr) co_return fail(P2pAttemptFailure::unavailable);

  PromiseRef set{new_promise_slot(p)};
  auto emit_set = [&p, promise = set.slot->promise, desc] {
    bool ok = !p.torn_down;
    if (ok) g_signal_emit_by_name(p.webrtc, "set-local-description", desc, promise);
    gst_webrtc_session_description_free(desc);
    return ok;
  };
  if (!co_await on_layer(p, std::move(emit_set))) co_return fail(P2pAttemptFailure::unavailable);
  auto applied = co_await await_promise(p, set.slot);
  if (!applied.ok) co_return fail(P2pAttemptFailure::unavailable);
  co_return Status<P2pAttemptFailure>{};
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------

namespace {

asio::awaitable<void> load_stack_on_blocking_pool(runtime::Runtime& rt) {
  auto load = [] {
    init_gstreamer_once();
    // Each element's first instance loads its plug-in; the first DTLS element makes the
    // process's certificate. The elements themselves are dropped at once.
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsdec", "dtlsenc", "sctpdec", "sctpenc", "rtpbin",
                             "srtpdec", "srtpenc"}) {
      GstElement* element = gst_element_factory_make(name, nullptr);
      if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
    }
    return true;
  };
  (void)co_await runtime::run_blocking(rt, std::move(load));
}

}  // namespace

void prepare_p2p_stack(runtime::Runtime& rt) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  runtime::spawn_detached(rt, load_stack_on_blocking_pool(rt), [](std::string_view) {});
}

asio::awaitable<AttemptResult<P2pPeerSession>> open_p2p_peer_connection(P2pAttempt attempt, bool initiator) {
  if (!p2p_transport::validate_p2p_attempt(attempt)) co_return fail(P2pAttemptFailure::invalid_reply);
  auto settings = ice_server_settings(attempt.ice_servers);
  if (!settings) co_return fail(P2pAttemptFailure::unavailable);
  init_gstreamer_once();
  auto options = p2p_layer_options();
  auto impl = std::make_shared<PeerImpl>();
  auto build = [p = impl.get(), settings = std::move(*settings), options, initiator]() {
    p->pipeline = gst_pipeline_new(nullptr);
    p->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (p->pipeline == nullptr || p->webrtc == nullptr) return false;
    gst_bin_add(GST_BIN(p->pipeline), p->webrtc);
    g_object_set(p->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (options.relay_only)
      g_object_set(p->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    if (settings.stun_server) g_object_set(p->webrtc, "stun-server", settings.stun_server->c_str(), nullptr);
    for (const auto& uri : settings.turn_servers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(p->webrtc, "add-turn-server", uri.c_str(), &added);
      if (!added) return false;
    }
    detail::restrict_host_candidates(p->webrtc, options.loopback_only);
    g_signal_connect(p->webrtc, "notify::ice-gathering-state", G_CALLBACK(detail::on_gathering_state), p);
    g_signal_connect(p->webrtc, "notify::connection-state", G_CALLBACK(detail::on_connection_state), p);
    g_signal_connect(p->webrtc, "on-data-channel", G_CALLBACK(detail::on_data_channel), p);
    if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    if (initiator) {
      std::string label(options.swap_channel_names ? p2p_channel_protocol : p2p_channel_label);
      std::string protocol(options.swap_channel_names ? p2p_channel_label : p2p_channel_protocol);
      GstStructure* o = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol",
                                          G_TYPE_STRING, protocol.c_str(), nullptr);
      GstWebRTCDataChannel* dc = nullptr;
      g_signal_emit_by_name(p->webrtc, "create-data-channel", label.c_str(), o, &dc);
      gst_structure_free(o);
      if (dc == nullptr) return false;
      auto c = detail::attach_channel(p, dc);
      gst_object_unref(dc);
      {
        std::lock_guard lock(p->m);
        p->own_channel = c;
        p->channels.push_back(c);
      }
      for (unsigned i = 0; i < options.extra_channels; ++i) {
        o = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, "protocol", G_TYPE_STRING,
                              protocol.c_str(), nullptr);
        GstWebRTCDataChannel* extra = nullptr;
        g_signal_emit_by_name(p->webrtc, "create-data-channel", label.c_str(), o, &extra);
        gst_structure_free(o);
        if (extra == nullptr) return false;
        auto e = detail::attach_channel(p, extra);
        gst_object_unref(extra);
        std::lock_guard lock(p->m);
        p->channels.push_back(e);
      }
    }
    return true;
  };
  bool built = co_await on_layer(*impl, std::move(build));
  if (!built) co_return fail(P2pAttemptFailure::unavailable);  // the impl tears down on release
  P2pPeerSession session;
  session.attempt = std::move(attempt);
  session.initiator = initiator;
  session.impl = std::move(impl);
  co_return session;
}

P2pChannelCounts p2p_channel_counts(const P2pPeerSession& session) {
  auto& p = *session.impl;
  std::lock_guard lock(p.m);
  return {p.channels.size(), static_cast<std::size_t>(std::count_if(p.channels.begin(), p.channels.end(),
                                                                    [](const auto& c) { return c->closed; }))};
}

asio::awaitable<Status<P2pAttemptFailure>> create_offer_and_set_local(const P2pPeerSession& session) {
  co_return co_await create_and_set_local(session, true);
}

asio::awaitable<Status<P2pAttemptFailure>> create_answer_and_set_local(const P2pPeerSession& session) {
  co_return co_await create_and_set_local(session, false);
}

asio::awaitable<Status<P2pAttemptFailure>> set_remote_description(const P2pPeerSession& session,
                                                                  SessionDescription description) {
  auto& p = *session.impl;
  GstWebRTCSDPType type;
  if (description.type == "offer")
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (description.type == "answer")
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  else if (description.type == "pranswer")
    type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  else
    co_return fail(P2pAttemptFailure::invalid_signal);
  init_gstreamer_once();
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr)
    co_return fail(P2pAttemptFailure::invalid_signal);
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  PromiseRef set{new_promise_slot(p)};
  auto emit = [&p, promise = set.slot->promise, desc] {
    bool ok = !p.torn_down;
    if (ok) g_signal_emit_by_name(p.webrtc, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
    return ok;
  };
  if (!co_await on_layer(p, std::move(emit))) co_return fail(P2pAttemptFailure::invalid_signal);
  auto applied = co_await await_promise(p, set.slot);
  if (!applied.ok) co_return fail(P2pAttemptFailure::invalid_signal);
  co_return Status<P2pAttemptFailure>{};
}

asio::awaitable<AttemptResult<SignalMessage>> create_local_description(const P2pPeerSession& session,
                                                                       std::uint32_t sequence, SignalKind kind) {
  auto& p = *session.impl;
  auto gathering_deadline = deadline_after(std::chrono::seconds(10));
  auto gathered = [&p] { return p.gathering_complete; };
  if (!co_await wait_until(p, gathering_deadline, gathered)) co_return fail(P2pAttemptFailure::timed_out);
  auto read = [&p]() -> std::optional<SessionDescription> {
    if (p.torn_down) return std::nullopt;
    return detail::description_property(p.webrtc, "local-description");
  };
  auto local = co_await on_layer(p, std::move(read));
  if (!local) co_return fail(P2pAttemptFailure::unavailable);
  // webrtcbin may report gathering complete while a TURN allocation (after its 401 round) is
  // still under way: with TURN servers listed, the relay candidate is awaited within the same
  // 10 seconds, read again every 50 ms.
  auto relay_listed = [](const SessionDescription& d) { return d.sdp.find(" typ relay") != std::string::npos; };
  if (!ice_server_settings(session.attempt.ice_servers).value_or(IceServerSettings{}).turn_servers.empty()) {
    while (!relay_listed(*local) && Clock::now() < gathering_deadline) {
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      auto again = [&p]() -> std::optional<SessionDescription> {
        if (p.torn_down) return std::nullopt;
        return detail::description_property(p.webrtc, "local-description");
      };
      auto next = co_await on_layer(p, std::move(again));
      if (!next) co_return fail(P2pAttemptFailure::unavailable);
      local = std::move(next);
    }
  }
  SignalMessage signal;
  signal.schema_version = 1;
  signal.attempt_id = session.attempt.attempt_id;
  signal.sequence = sequence;
  signal.kind = kind;
  signal.payload = write_session_description(*local);
  if (!p2p_transport::signal_message_acceptable(signal, session.attempt.attempt_id))
    co_return fail(P2pAttemptFailure::invalid_signal);
  co_return signal;
}

AttemptResult<SessionDescription> read_remote_description(const P2pPeerSession& session, const SignalMessage& signal) {
  if (!received_signal_acceptable(signal, session.attempt.attempt_id)) return fail(P2pAttemptFailure::invalid_signal);
  auto description = read_session_description_payload(signal.payload);
  if (!description) return fail(P2pAttemptFailure::invalid_signal);
  return std::move(*description);
}

asio::awaitable<Status<P2pAttemptFailure>> apply_remote_ice_candidate(const P2pPeerSession& session,
                                                                      SignalMessage signal) {
  if (signal.kind != SignalKind::ice_candidate || !received_signal_acceptable(signal, session.attempt.attempt_id))
    co_return fail(P2pAttemptFailure::invalid_signal);
  auto candidate = read_ice_candidate_payload(signal.payload);
  if (!candidate) co_return fail(P2pAttemptFailure::invalid_signal);
  auto& p = *session.impl;
  auto add = [&p, line = candidate->candidate, index = candidate->sdp_mline_index.value_or(0)] {
    if (p.torn_down) return false;
    g_signal_emit_by_name(p.webrtc, "add-ice-candidate", static_cast<guint>(index), line.c_str());
    return true;
  };
  if (!co_await on_layer(p, std::move(add))) co_return fail(P2pAttemptFailure::invalid_signal);
  co_return Status<P2pAttemptFailure>{};
}

asio::awaitable<std::optional<P2pPeerState>> next_peer_state(const P2pPeerSession& session,
                                                             std::chrono::steady_clock::duration limit) {
  auto& p = *session.impl;
  auto permit = co_await p.state_lock.acquire();
  auto ready = [&p] { return !p.state_events.empty() || p.states_ended; };
  if (!co_await wait_until(p, deadline_after(limit), ready)) co_return std::nullopt;
  std::lock_guard lock(p.m);
  if (p.state_events.empty()) co_return P2pPeerState::closed;
  auto state = p.state_events.front();
  p.state_events.pop_front();
  co_return state;
}

asio::awaitable<AttemptResult<P2pDataChannel>> accept_p2p_data_channel(const P2pPeerSession& session,
                                                                       std::chrono::steady_clock::duration wait) {
  auto& p = *session.impl;
  auto deadline = deadline_after(wait);
  std::shared_ptr<ChannelImpl> channel;
  {
    std::lock_guard lock(p.m);
    channel = p.own_channel;
  }
  if (!channel) {
    auto permit = co_await p.incoming_lock.acquire();
    auto ready = [&p] { return !p.incoming_channels.empty() || p.incoming_ended; };
    if (!co_await wait_until(p, deadline, ready)) co_return fail(P2pAttemptFailure::timed_out);
    std::lock_guard lock(p.m);
    if (p.incoming_channels.empty()) co_return fail(P2pAttemptFailure::connection_lost);
    channel = p.incoming_channels.front();
    p.incoming_channels.pop_front();
  }
  auto names = [&p, c = channel]() -> std::optional<std::pair<std::string, std::string>> {
    if (p.torn_down || c->channel == nullptr) return std::nullopt;
    gchar* label = nullptr;
    gchar* protocol = nullptr;
    g_object_get(c->channel, "label", &label, "protocol", &protocol, nullptr);
    std::optional<std::pair<std::string, std::string>> out;
    if (label != nullptr && protocol != nullptr) out.emplace(label, protocol);
    g_free(label);
    g_free(protocol);
    return out;
  };
  auto read = co_await on_layer(p, std::move(names));
  if (!read) co_return fail(P2pAttemptFailure::channel_mismatch);
  if (read->first != p2p_channel_label || read->second != p2p_channel_protocol) {
    auto close = [&p, c = channel] {
      if (!p.torn_down && c->channel != nullptr) gst_webrtc_data_channel_close(c->channel);
      return true;
    };
    co_await on_layer(p, std::move(close));
    co_return fail(P2pAttemptFailure::channel_mismatch);
  }
  // Frames are sent once the channel is open; a channel that closes first is lost.
  auto opened = [c = channel] { return c->open || c->closed; };
  if (!co_await wait_until(p, deadline, opened)) co_return fail(P2pAttemptFailure::timed_out);
  {
    std::lock_guard lock(p.m);
    if (!channel->open || channel->closed) co_return fail(P2pAttemptFailure::connection_lost);
  }
  co_return P2pDataChannel{session.impl, channel};
}

asio::awaitable<Status<P2pFrameRejectCode>> send_p2p_frame(const P2pDataChannel& channel, P2pFrame frame) {
  auto bytes = encode_p2p_frame(frame);
  if (!bytes) co_return fail(P2pFrameRejectCode::invalid_frame);
  auto& p = *channel.peer;
  auto& c = *channel.impl;
  GstWebRTCDataChannel* dc = nullptr;
  {
    std::lock_guard lock(p.m);
    if (c.closed || p.torn_down || c.channel == nullptr) co_return fail(P2pFrameRejectCode::io);
    dc = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(c.channel));
  }
  guint64 buffered = 0;
  g_object_get(dc, "buffered-amount", &buffered, nullptr);
  bool sent = false;
  if (buffered + bytes->size() <= max_unsent_bytes) {
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GError* error = nullptr;
    sent = gst_webrtc_data_channel_send_data_full(dc, data, &error);
    {
      std::lock_guard lock(p.m);
      c.last_send = Clock::now();
    }
    if (error != nullptr) {
      sent = false;
      g_error_free(error);
    }
    g_bytes_unref(data);
  }
  gst_object_unref(dc);
  if (!sent) co_return fail(P2pFrameRejectCode::io);
  co_return Status<P2pFrameRejectCode>{};
}

asio::awaitable<bool> wait_p2p_channel_room(const P2pDataChannel& channel, std::size_t below,
                                            std::chrono::steady_clock::duration limit) {
  auto& p = *channel.peer;
  auto& c = *channel.impl;
  const auto deadline = deadline_after(limit);
  for (;;) {
    GstWebRTCDataChannel* dc = nullptr;
    std::uint64_t seen = 0;
    bool set_threshold = false;
    {
      std::lock_guard lock(p.m);
      if (c.closed || p.torn_down || c.channel == nullptr) co_return false;
      dc = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(c.channel));
      seen = c.low_events;
      set_threshold = c.low_threshold != below;
      c.low_threshold = below;
    }
    // The channel's properties are read outside our lock: its callbacks take that lock while
    // the channel holds its own.
    if (set_threshold) g_object_set(dc, "buffered-amount-low-threshold", static_cast<guint64>(below), nullptr);
    guint64 buffered = 0;
    g_object_get(dc, "buffered-amount", &buffered, nullptr);
    gst_object_unref(dc);
    if (buffered <= below) co_return true;
    if (Clock::now() >= deadline) co_return false;
    auto woken = [&c, seen] { return c.low_events != seen || c.closed; };
    co_await wait_until(p, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)), woken);
  }
}

asio::awaitable<Result<P2pFrame, P2pFrameRejectCode>> receive_p2p_frame(const P2pDataChannel& channel,
                                                                        std::chrono::steady_clock::duration limit) {
  auto& p = *channel.peer;
  auto& c = *channel.impl;
  auto permit = co_await c.inbound_lock.acquire();
  auto ready = [&c] { return !c.inbound.empty() || c.forwarding_ended; };
  if (!co_await wait_until(p, deadline_after(limit), ready)) co_return fail(P2pFrameRejectCode::io);
  std::vector<std::uint8_t> message;
  {
    std::lock_guard lock(p.m);
    if (c.inbound.empty()) co_return fail(P2pFrameRejectCode::io);
    message = std::move(c.inbound.front());
    c.inbound.pop_front();
  }
  auto frame = decode_p2p_frame(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!frame) co_return fail(P2pFrameRejectCode::invalid_frame);
  co_return std::move(*frame);
}

asio::awaitable<void> close_peer_connection(const P2pPeerSession& session) {
  if (!session.impl) co_return;
  auto& p = *session.impl;
  auto down = [&p] {
    p.teardown();
    return true;
  };
  co_await on_layer(p, std::move(down));
}

asio::awaitable<std::optional<SelectedPair>> selected_candidate_pair(const P2pPeerSession& session) {
  auto& p = *session.impl;
  auto read = [&p]() -> std::optional<SelectedPair> {
    if (p.torn_down) return std::nullopt;
    GstWebRTCDTLSTransport* dtls = detail::dtls_transport(p.webrtc);
    if (dtls == nullptr) return std::nullopt;
    GstWebRTCICETransport* icet = nullptr;
    g_object_get(dtls, "transport", &icet, nullptr);
    gst_object_unref(dtls);
    if (icet == nullptr) return std::nullopt;
    GstWebRTCICEStream* stream = nullptr;
    g_object_get(icet, "stream", &stream, nullptr);
    gst_object_unref(icet);
    GstWebRTCICE* ice = nullptr;
    g_object_get(p.webrtc, "ice-agent", &ice, nullptr);
    std::optional<SelectedPair> out;
    if (stream != nullptr && ice != nullptr) {
      GstWebRTCICECandidateStats* local = nullptr;
      GstWebRTCICECandidateStats* remote = nullptr;
      if (gst_webrtc_ice_get_selected_pair(ice, stream, &local, &remote) && local != nullptr && remote != nullptr)
        out = SelectedPair{local->type != nullptr ? local->type : "", remote->type != nullptr ? remote->type : ""};
      if (local != nullptr) gst_webrtc_ice_candidate_stats_free(local);
      if (remote != nullptr) gst_webrtc_ice_candidate_stats_free(remote);
    }
    if (stream != nullptr) gst_object_unref(stream);
    if (ice != nullptr) gst_object_unref(ice);
    return out;
  };
  co_return co_await on_layer(p, std::move(read));
}

}  // namespace brisel::p2p_webrtc
