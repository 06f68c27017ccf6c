/*
 * Keeps a BridgeServer on its own thread by sending work to an object that lives there. The caller
 * either blocks until the work ends or keeps handling its own events meanwhile.
 */
#include "shell/bridge_thread.hpp"

#include <QCoreApplication>

#include <atomic>

namespace talvio {

BridgeThread::BridgeThread(const CommandRegistry& registry) {
    thread_.setObjectName(QStringLiteral("bridge"));
    anchor_.moveToThread(&thread_);
    thread_.start();
    run([&] { server_ = std::make_unique<BridgeServer>(registry); });
}

BridgeThread::~BridgeThread() {
    // The server must go while the loop still runs: after quit() the posted work would not run and
    // this wait would not end.
    run_waiting([this] { server_.reset(); });
    thread_.quit();
    thread_.wait();
}

void BridgeThread::run(const std::function<void()>& work) {
    QMetaObject::invokeMethod(&anchor_, work, Qt::BlockingQueuedConnection);
}

void BridgeThread::close() {
    run_waiting([this] { server_->close(); });
}

void BridgeThread::run_waiting(std::function<void()> work) {
    std::atomic<bool> done = false;
    QMetaObject::invokeMethod(
        &anchor_,
        [&] {
            work();
            done = true;
        },
        Qt::QueuedConnection);
    while (!done) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
}

}  // namespace talvio
