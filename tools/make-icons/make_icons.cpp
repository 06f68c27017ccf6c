// Renders the application icon SVG into the PNG, ICO and ICNS files each
// platform's packaging expects: make_icons <input.svg> <outdir>

#include "icon_containers.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>
#include <exception>
#include <map>
#include <string>

namespace {

using talvio::icons::Bytes;

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const QString& message) {
    throw Failure{message.toStdString()};
}

// Each size is rendered from the vector source rather than scaled down from a
// large bitmap, so small icons keep crisp edges.
Bytes render_png(QSvgRenderer& svg, int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        svg.render(&painter, QRectF(0, 0, side, side));
    }

    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG"))
        fail(QStringLiteral("cannot encode a %1 px PNG").arg(side));
    return Bytes(encoded.begin(), encoded.end());
}

void write_file(const QDir& dir, const QString& name, const Bytes& bytes) {
    const QString path = dir.filePath(name);
    // QSaveFile so an interrupted build never leaves a truncated icon behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(reinterpret_cast<const char*>(bytes.data()), size) != size || !file.commit())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

void run(const QString& svg_path, const QString& out_path) {
    QFile source(svg_path);
    if (!source.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(svg_path, source.errorString()));
    QSvgRenderer svg(source.readAll());
    if (!svg.isValid()) fail(QStringLiteral("%1 is not a valid SVG").arg(svg_path));
    svg.setAspectRatioMode(Qt::KeepAspectRatio);

    QDir out(out_path);
    if (!out.mkpath(QStringLiteral(".")))
        fail(QStringLiteral("cannot create folder %1").arg(out_path));

    std::map<int, Bytes> png;
    for (int side : {16, 32, 48, 128, 256, 512, 1024}) png[side] = render_png(svg, side);

    write_file(out, QStringLiteral("32x32.png"), png[32]);
    write_file(out, QStringLiteral("128x128.png"), png[128]);
    write_file(out, QStringLiteral("128x128@2x.png"), png[256]);
    write_file(out, QStringLiteral("icon.png"), png[512]);

    const Bytes ico[] = {png[16], png[32], png[48], png[256]};
    write_file(out, QStringLiteral("icon.ico"), talvio::icons::make_ico(ico));

    const Bytes icns[] = {png[128], png[256], png[512], png[1024]};
    write_file(out, QStringLiteral("icon.icns"), talvio::icons::make_icns(icns));
}

}  // namespace

int main(int argc, char* argv[]) {
    // Runs during the build, often with no display; the offscreen platform
    // gives QPainter and fonts what they need without one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: make_icons <input.svg> <outdir>\n");
        return 2;
    }
    try {
        run(args.at(1), args.at(2));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "make_icons: %s\n", failure.message.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_icons: %s\n", error.what());
        return 1;
    }
    return 0;
}
