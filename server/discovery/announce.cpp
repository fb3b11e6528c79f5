#include "server/discovery/announce.hpp"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/select.hpp"

namespace discovery {

namespace asio = boost::asio;

namespace {

constexpr const char* kDiscoveryAnnounceLog = "vantrel_core::discovery";

// Newer headers name it; the value is the same everywhere.
constexpr DNSServiceErrorType kServiceNotRunning = -65563;

std::string error_text(DNSServiceErrorType code) {
  std::string_view what;
  switch (code) {
    case kServiceNotRunning: what = "the DNS-SD service is not running"; break;
    case kDNSServiceErr_Unknown: what = "the DNS-SD service could not be reached or failed"; break;
    case kDNSServiceErr_NoMemory: what = "out of memory"; break;
    case kDNSServiceErr_BadParam: what = "the DNS-SD service refused the record as invalid"; break;
    case kDNSServiceErr_BadState: what = "the DNS-SD service is in a state that refuses this"; break;
    case kDNSServiceErr_Unsupported: what = "the DNS-SD service does not support this"; break;
    case kDNSServiceErr_NameConflict: what = "the service name is already taken on the network"; break;
    case kDNSServiceErr_Refused: what = "the DNS-SD service refused the registration"; break;
    case kDNSServiceErr_Firewall: what = "a firewall blocks the DNS-SD service"; break;
    case kDNSServiceErr_Incompatible: what = "the DNS-SD library does not match its service"; break;
    default: what = "the DNS-SD service failed"; break;
  }
  return fmt::format("{} (DNS-SD error {})", what, code);
}

// One registration with the DNS-SD service, from DNSServiceRegister to
// DNSServiceRefDeallocate (which withdraws the service and closes the
// connection).
class Registration {
 public:
  static std::expected<std::unique_ptr<Registration>, DNSServiceErrorType> start(const asio::any_io_executor& ex,
                                                                                 const ServiceInfo& info) {
    auto r = std::unique_ptr<Registration>(new Registration(ex));
    // The host is left to the service: it advertises its own name with the
    // addresses of every interface, and follows a rename after a conflict.
    DNSServiceErrorType e =
        DNSServiceRegister(&r->ref_, 0, kDNSServiceInterfaceIndexAny, info.label.c_str(), std::string(kRegType).c_str(),
                           nullptr, nullptr, htons(info.port), static_cast<std::uint16_t>(info.txt_record.size()),
                           info.txt_record.data(), &Registration::replied, r.get());
    if (e != kDNSServiceErr_NoError) {
      r->ref_ = nullptr;
      return std::unexpected(e);
    }
    boost::system::error_code ec;
    r->socket_.assign(DNSServiceRefSockFD(r->ref_), ec);
    if (ec) return std::unexpected(kDNSServiceErr_Unknown);
    return r;
  }

  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ~Registration() {
    if (socket_.is_open()) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      (void)socket_.release();  // the descriptor belongs to the DNS-SD library
    }
    if (ref_) DNSServiceRefDeallocate(ref_);
  }

  DNSServiceErrorType update(const std::string& txt) {
    return DNSServiceUpdateRecord(ref_, nullptr, 0, static_cast<std::uint16_t>(txt.size()), txt.data(), 0);
  }

  // Completes once the service has something for us.
  asio::awaitable<void> readable() {
    auto [ec] = co_await socket_.async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a closed or failed socket shows in the read that follows
  }

  // Reads what the service sent; an error means the connection is lost or
  // the registration failed.
  DNSServiceErrorType process() {
    // The library reads its socket as if it blocked, and fails on a read that
    // finds nothing; a wake-up that left nothing to read (seen on a busy
    // machine) must not count as a lost registration.
    pollfd ready{DNSServiceRefSockFD(ref_), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) return kDNSServiceErr_NoError;
    DNSServiceErrorType e = DNSServiceProcessResult(ref_);
    if (e != kDNSServiceErr_NoError) return e;
    if (failure_ != kDNSServiceErr_NoError) return failure_;
    return kDNSServiceErr_NoError;
  }

 private:
  explicit Registration(const asio::any_io_executor& ex) : socket_(ex) {}

  static void DNSSD_API replied(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                                const char* type, const char* domain, void* context) {
    auto* self = static_cast<Registration*>(context);
    if (error != kDNSServiceErr_NoError) {
      self->failure_ = error;
      return;
    }
    LOG_INFO(kDiscoveryAnnounceLog, "announced {}.{}{}", name ? name : "", type ? type : "", domain ? domain : "");
  }

  DNSServiceRef ref_ = nullptr;
  asio::posix::stream_descriptor socket_;
  DNSServiceErrorType failure_ = kDNSServiceErr_NoError;
};

enum class Wake { pairing, install, shutdown, service, retry, gone };

// Waits forever, until cancelled: the place of the DNS-SD socket while no
// registration is held.
// How long a service that could not be registered again waits for its next
// try: doubled after each failed try, up to the longest.
constexpr std::chrono::seconds kRegisterRetry{5};
constexpr std::chrono::seconds kLongestRegisterRetry{300};

asio::awaitable<void> wait_to_retry(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

asio::awaitable<void> run(Facts facts, std::shared_ptr<pairing::PairingService> pairing,
                          rt::watch::Receiver<std::optional<std::string>> install,
                          rt::watch::Receiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto changes = pairing->changes();
  std::unique_ptr<Registration> registration;
  bool registered_once = false;
  auto retry_delay = kRegisterRetry;
  std::minstd_rand coin{std::random_device{}()};

  for (;;) {
    const auto advertisement = install.borrow_and_update();
    auto info = service_info(facts, *pairing, advertisement);
    if (!info) {
      LOG_ERROR(kDiscoveryAnnounceLog, "invalid mDNS advertisement: {}", info.error().chain());
    } else if (registration) {
      // The service stays registered; only its TXT record changes.
      if (auto e = registration->update(info->txt_record); e != kDNSServiceErr_NoError) {
        // The library keeps the record it was given even when the service
        // refused it, so asking again would change nothing: the service is
        // registered anew instead, or apps would go on reading the old state.
        LOG_WARN(kDiscoveryAnnounceLog, "mDNS announcement failed: {}; registering the service again", error_text(e));
        registration.reset();
      }
    }
    if (info && !registration) {
      auto made = Registration::start(ex, *info);
      if (made) {
        registration = std::move(*made);
        registered_once = true;
        retry_delay = kRegisterRetry;
      } else if (!registered_once && made.error() != kDNSServiceErr_BadParam) {
        LOG_ERROR(kDiscoveryAnnounceLog, "mDNS unavailable, the app will need the address typed in: {}", error_text(made.error()));
        co_return;
      } else {
        LOG_WARN(kDiscoveryAnnounceLog, "mDNS announcement failed: {}", error_text(made.error()));
        if (registered_once) retry_delay = std::min(retry_delay * 2, kLongestRegisterRetry);
      }
    }

    // Wait for the next change; what the DNS-SD service sends meanwhile is
    // read as it comes.
    Wake wake = Wake::gone;
    for (;;) {
      // Values that changed already are taken first, one drawn at random when
      // several did, so that none of them is always the one left waiting.
      Wake ready[3];
      std::size_t n = 0;
      auto note = [&](const auto& receiver, Wake w) {
        auto c = receiver.has_changed();
        if (!c || *c) ready[n++] = w;
      };
      note(changes, Wake::pairing);
      note(install, Wake::install);
      note(shutdown, Wake::shutdown);
      if (n > 0) {
        wake = ready[coin() % n];
        if (wake == Wake::pairing) {
          if (!changes.has_changed()) wake = Wake::gone;
          (void)changes.borrow_and_update();
        } else if (wake == Wake::install) {
          if (!install.has_changed()) wake = Wake::gone;  // read again at the top of the loop
        } else {
          wake = Wake::gone;
        }
      } else {
        auto pairing_change = changes.changed();
        auto install_change = install.changed();
        auto stop = shutdown.changed();
        // A service that was registered once and is not now (refused or
        // lost) is tried again after a while, not only at the next change.
        const bool retry = info.has_value() && registered_once;
        auto service = registration ? registration->readable() : retry ? wait_to_retry(retry_delay) : never();
        auto r = co_await rt::first_of(std::move(pairing_change), std::move(install_change), std::move(stop),
                                       std::move(service));
        switch (r.index()) {
          case 0: wake = std::get<0>(r) ? Wake::pairing : Wake::gone; break;
          case 1: wake = std::get<1>(r) ? Wake::install : Wake::gone; break;
          case 2: wake = Wake::gone; break;
          default: wake = registration ? Wake::service : Wake::retry; break;
        }
      }
      if (wake != Wake::service) break;
      if (auto e = registration->process(); e != kDNSServiceErr_NoError) {
        // Lost: registered again at the next change or try.
        LOG_WARN(kDiscoveryAnnounceLog, "mDNS announcement failed: {}", error_text(e));
        registration.reset();
      }
    }
    if (wake == Wake::gone) break;
  }
  // Withdraws the service, then closes the connection to the DNS-SD service.
  registration.reset();
}

}  // namespace discovery
