/*
 * Finds, fetches and installs a newer release. check() reads the manifest, verifies the
 * signature's comment and remembers the offer; download_and_install() works from that offer, so it
 * fails until a check has found one. Both network steps run a local event loop on the calling
 * thread, which turns Qt's signals into a blocking call. The package is checked against the
 * signature after the download and before it is unpacked or handed to the installer.
 * restart_program() then tells which program to start, from what the installation left behind.
 */
#include "shell/updater.hpp"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <QProcess>
#endif

#include "lib/identity.hpp"
#include "lib/output_folders.hpp"
#include "update/download_bound.hpp"
#include "update/signature.hpp"

namespace talvio {

namespace fs = std::filesystem;

namespace {

constexpr int kCheckTimeoutMs = 15000;
constexpr int kStallTimeoutMs = 30000;
constexpr qint64 kManifestLimit = 1 << 20;

QNetworkRequest request_for(const std::string& url, const UpdateConfig& config) {
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    // Redirects are followed, but never from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString::fromStdString(fmt::format("{}/{}", kProductName, kVersion)));
    // The package is stored as it arrives and its length is reported as sent: no re-encoding.
    request.setRawHeader("Accept-Encoding", "identity");
    // These authorities are added to the default ones, not put in their place; with none
    // configured the request keeps Qt's default TLS settings.
    if (!config.certificate_authorities.empty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(
            QSslCertificate::fromPath(QString::fromStdString(config.certificate_authorities)));
        request.setSslConfiguration(ssl);
    }
    return request;
}

// The reply's failure as a sentence, or nothing when it succeeded.
std::optional<std::string> failure_of(QNetworkReply& reply, std::string_view what) {
    // Qt reports 4xx and 5xx as errors, which leave by the last return. Other answers outside 200
    // to 299, such as 304, arrive as NoError and are caught by the status test; a missing status
    // reads as 0 and fails it too.
    if (reply.error() == QNetworkReply::NoError) {
        int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status < 300) return std::nullopt;
        return fmt::format(
            "The update server answered {} {} for the {}.", status,
            reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString(),
            what);
    }
    return fmt::format("Could not fetch the {}: {}", what, reply.errorString().toStdString());
}

// A failed send is ignored, so a page that no longer listens does not stop an installation.
void send_event(Channel& events, const Json& event) {
    std::string text = event.dump();
    (void)events.send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Writes all of `data`; false with errno set when the file system refuses.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take less than asked: if 1000 of 4096 bytes go out, the next round sends the
        // other 3096.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The offer's signature, refused unless the build's key signed it for this very release: an older
// signed package cannot be offered as a newer version, nor one for another computer.
std::expected<Signature, std::string> release_signature(const UpdateOffer& offer,
                                                        const PublicKey& key) {
    // Only the signed comment is checked here; the package's bytes are judged by verify_file once
    // they are on disk.
    auto signature = parse_signature(offer.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto bound = verify_trusted_comment(key, *signature,
                                            release_comment(offer.version, update_target()));
        !bound)
        return std::unexpected(bound.error());
    return signature;
}

}  // namespace

// The install place is worked out from program_, not from the parameter, which has been moved from
// by then; program_ must therefore stay declared before place_.
Updater::Updater(UpdateConfig config, fs::path program)
    : config_(std::move(config)), program_(std::move(program)), place_(install_place(program_)) {}

std::expected<Json, std::string> Updater::check() {
    if (auto usable = check_update_config(config_); !usable) return std::unexpected(usable.error());
    auto key = parse_public_key(config_.pubkey);
    if (!key) return std::unexpected(key.error());

    QNetworkAccessManager network;
    QEventLoop loop;
    // Declared after the manager so that it is destroyed first; the manager also owns its replies
    // and would otherwise delete this one before the pointer does so again.
    std::unique_ptr<QNetworkReply> reply(network.get(request_for(config_.endpoint, config_)));
    bool timed_out = false, too_large = false;
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, [&](qint64 received, qint64) {
        // Exactly 1 MiB, 1048576 bytes, still passes. The flag keeps a later progress signal from
        // aborting twice.
        if (received > kManifestLimit && !too_large) {
            too_large = true;
            reply->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is the timer's context, so a timer still pending when check() returns dies with it
    // instead of touching locals that are gone.
    QTimer::singleShot(kCheckTimeoutMs, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    // A reply already finished has sent its signal, and a loop entered after that would not be
    // told to quit.
    if (!reply->isFinished()) loop.exec();

    // An abort also leaves an error in the reply, so the flags are read first to name the true
    // cause.
    if (timed_out)
        return std::unexpected(
            fmt::format("The update server did not answer within {} s.", kCheckTimeoutMs / 1000));
    if (too_large) return std::unexpected("The update manifest is larger than 1 MiB.");
    if (auto failed = failure_of(*reply, "update manifest")) return std::unexpected(*failed);
    const QByteArray body = reply->readAll();
    auto offer =
        read_manifest(std::string_view(body.constData(), body.size()), update_target(), kVersion);
    if (!offer) return std::unexpected(offer.error());
    if (*offer)
        if (auto signature = release_signature(**offer, *key); !signature)
            return std::unexpected(signature.error());

    // A check that finds nothing newer clears the earlier offer; one that failed above leaves it
    // in place.
    auto remembered = offer_.with([&](std::optional<UpdateOffer>& slot) { slot = *offer; });
    if (!remembered) return std::unexpected(remembered.error());
    if (!*offer) return Json(nullptr);
    const UpdateOffer& found = **offer;
    Json record = Json::object();
    record["version"] = found.version;
    record["currentVersion"] = found.current_version;
    record["date"] = found.date ? Json(*found.date) : Json(nullptr);
    record["body"] = found.notes ? Json(*found.notes) : Json(nullptr);
    record["installer"] =
        place_.kind == InstallPlace::Kind::SystemPackage ? "package-manager" : "bundle";
    return record;
}

// The handlers run inside loop.exec() on this thread, so they share the flags without a lock. The
// caller keeps ownership of fd, which may hold part of the package after a failure.
std::expected<void, std::string> Updater::download(const UpdateOffer& offer, int fd,
                                                   Channel& events) {
    QNetworkAccessManager network;
    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply(network.get(request_for(offer.url, config_)));
    // What waits in memory between two reads stays small however fast the server sends.
    reply->setReadBufferSize(1 << 20);
    DownloadBound bound(offer.size);
    std::optional<std::string> refused;
    bool started = false, stalled = false, late = false;
    // The reason is stored before the abort, since abort() emits finished and ends the wait; the
    // first reason wins.
    auto refuse = [&](std::string text) {
        if (!refused) refused = std::move(text);
        reply->abort();
    };
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(kStallTimeoutMs);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        stalled = true;
        reply->abort();
    });
    // Bytes that keep dribbling in hold off the stall timer, not this one.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setInterval(std::chrono::milliseconds(config_.download_deadline));
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        late = true;
        reply->abort();
    });
    // Runs at the first good data, or after the end for an empty package, and sends Started at
    // most once. False means refuse() has been called, so refused holds a text.
    auto start = [&] {
        if (started) return true;
        started = true;
        Json data = Json::object();
        QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) {
            if (auto fits = bound.announced(length.toULongLong()); !fits) {
                refuse(fits.error());
                return false;
            }
            data["contentLength"] = length.toLongLong();
        } else if (bound.expected_size()) {
            // Without a length header the manifest's size serves as the total; with neither,
            // Started carries no contentLength.
            data["contentLength"] = *bound.expected_size();
        }
        send_event(events, {{"event", "Started"}, {"data", data}});
        return true;
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] {
        if (refused) return;
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status >= 300) return;  // an error page: reported when finished
        if (!start()) return;
        // Each accepted signal gives the sender another full 30 s; an error page does not, as it
        // returned above.
        stall.start();
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty()) return;
        // Counted before it is written, so a chunk that breaks the bound never reaches the file.
        if (auto fits = bound.add(static_cast<std::uint64_t>(chunk.size())); !fits)
            return refuse(fits.error());
        if (!write_all(fd, chunk.constData(), static_cast<std::size_t>(chunk.size())))
            return refuse(
                errno == ENOSPC
                    ? std::string("Could not store the update: the disk is full.")
                    : fmt::format("Could not store the update: {}", std::strerror(errno)));
        send_event(events, {{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    stall.start();
    deadline.start();
    if (!reply->isFinished()) loop.exec();

    if (refused) return std::unexpected(*refused);
    if (late)
        return std::unexpected(fmt::format("The download did not finish within {}.",
                                           duration_text(config_.download_deadline)));
    if (stalled)
        return std::unexpected(
            fmt::format("The download stalled: nothing arrived for {} s.", kStallTimeoutMs / 1000));
    if (auto failed = failure_of(*reply, "update package")) return std::unexpected(*failed);
    if (!start()) return std::unexpected(*refused);  // an empty package still had a beginning
    // Finished speaks of the download alone: it needs the bound's consent, and the signature check
    // and the installation still follow.
    if (auto complete = bound.finished(); !complete) return std::unexpected(complete.error());
    send_event(events, {{"event", "Finished"}});
    return {};
}

std::expected<void, std::string> Updater::download_and_install(Channel& events) {
    // A copy is taken, so a check() on another worker can replace the offer without changing this
    // installation.
    auto remembered = offer_.with([](std::optional<UpdateOffer>& slot) { return slot; });
    if (!remembered) return std::unexpected(remembered.error());
    if (!*remembered) return std::unexpected("There is no update to install.");
    const UpdateOffer offer = **remembered;
    if (place_.kind == InstallPlace::Kind::SystemPackage)
        return std::unexpected(
            "Talvio was installed by the system's package manager, which installs its updates.");
#ifndef _WIN32
    if (place_.kind == InstallPlace::Kind::NotInstalled)
        return std::unexpected(
            "This copy of Talvio is not installed, so it cannot update itself. Install it with "
            "scripts/install.");
#endif
    // Sets the flag and reads its old value in one step: of two calls at once, one gets false and
    // goes on, the other gets true and leaves. The guard below is built only past this point, so
    // the refused call does not clear the winner's flag.
    if (installing_.exchange(true)) return std::unexpected("The update is being installed.");
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{installing_};

    // Verified before anything of it is unpacked or run.
    auto key = parse_public_key(config_.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = release_signature(offer, *key);
    if (!signature) return std::unexpected(signature.error());

#ifdef _WIN32
    const fs::path folder = fs::temp_directory_path();
#else
    const fs::path folder = place_.root;
#endif
    const fs::path package = download_path(folder, offer.version);
#ifdef _WIN32
    // By its wide name: the narrow one goes through the ANSI code page, which may not hold it.
    const int fd =
        ::_wopen(package.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
#else
    // O_EXCL refuses a name that already exists, even a link, and mode 0600 keeps the file to this
    // user.
    const int fd = ::open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        return std::unexpected(
            fmt::format("Could not create {}: {}", path_text(package), std::strerror(errno)));
    struct Close {
        int fd;
        ~Close() {
            if (fd >= 0) ::close(fd);
        }
    } close_package{fd};
#ifdef _WIN32
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code error;
            fs::remove(path, error);
        }
    } remove_package{package};
#else
    // Nothing but this descriptor reaches the package from here on: the file that is checked is
    // the one unpacked, and a crash leaves nothing behind.
    ::unlink(package.c_str());
#endif

    if (auto downloaded = download(offer, fd, events); !downloaded)
        return std::unexpected(downloaded.error());
    if (auto verified = verify_file(fd, *key, *signature); !verified)
        return std::unexpected(verified.error());

#ifdef _WIN32
    // The installer shows its progress and asks nothing; it replaces this program after we exit.
    fs::path installer = package;
    installer += ".msi";
    // Windows renames no file that is open.
    ::close(close_package.fd);
    // Stops the guard from closing the number again, which may belong to another file by then.
    close_package.fd = -1;
    std::error_code error;
    fs::rename(package, installer, error);
    if (error) return std::unexpected(error.message());
    if (!QProcess::startDetached("msiexec", {"/i", QString::fromStdWString(installer.wstring()),
                                             "/passive", "/promptrestart"}))
        return std::unexpected("Could not start the installer.");
    installer_started_ = true;
    return {};
#else
    auto program = install_bundle(fd, place_.root, offer.version, kVersion);
    if (!program) return std::unexpected(program.error());
    // Remembered for restart_program(), which would otherwise start the program that was running.
    auto stored = installed_.with([&](std::optional<fs::path>& slot) { slot = *program; });
    if (!stored) return std::unexpected(stored.error());
    return {};
#endif
}

// Gives nothing once the installer has been started, else the program just installed, else the
// running one, which also serves when the lock fails.
std::optional<fs::path> Updater::restart_program() {
    if (installer_started_) return std::nullopt;
    auto installed = installed_.with([](std::optional<fs::path>& slot) { return slot; });
    if (installed && *installed) return **installed;
    return program_;
}

}  // namespace talvio
