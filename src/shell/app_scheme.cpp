#include "shell/app_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "bridge/access.hpp"
#include "bridge/ui_files.hpp"

namespace talvio {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so that the page gets a secure context (the video decoder needs one).
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestUrl().host() != kAppHost || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const EmbeddedFile* file = find_ui_file(job->requestUrl().path().toStdString());
    if (!file) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto body = decompress(*file);
    if (!body) {
        job->fail(QWebEngineUrlRequestJob::RequestFailed);
        return;
    }
    if (std::string_view(file->path) == "/index.html") {
        // Answers of an own scheme carry no headers in this Qt, so the policy goes into the page,
        // ahead of everything it governs.
        auto head = body->find("<head>");
        if (head == std::string::npos) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        body->insert(head + std::string_view("<head>").size(),
                     fmt::format(R"(<meta http-equiv="Content-Security-Policy" content="{}">)",
                                 page_policy(bridge_port_, PolicyIn::Meta)));
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(body->data(), static_cast<qsizetype>(body->size()));
    QByteArray mime(file->mime);
    job->reply(mime.split(';').first(), buffer);
}

}  // namespace talvio
