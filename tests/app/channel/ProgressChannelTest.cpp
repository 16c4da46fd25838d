#include "app/channel/ProgressChannel.h"

#include "app/channel/WindowMessages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace korvane {
namespace {

// A window that answers each posted message on a thread of its own, sometimes at once and
// sometimes after a pause, so that the worker finds the answer given, spins for it or sleeps on it.
class AnsweringWindow : public FrontEnd {
public:
    AnsweringWindow() : m_thread([this] { Answer(); }) {}
    ~AnsweringWindow() override {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_posted.notify_one();
        m_thread.join();
    }

    void PostMessage(unsigned message, int) override {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(message);
        }
        m_posted.notify_one();
    }
    MessageResult ShowMessage(std::u16string_view, MessageIcon, MessageButtons) override {
        return MessageResult::Ok;
    }
    void ShowControl(int, bool) override {}
    bool AskPolicyAgreement() override { return false; }
    void RunRegistrationDialog(HttpTransfer&) override {}

private:
    void Answer() {
        unsigned count = 0;
        for (;;) {
            unsigned message = 0;
            {
                std::unique_lock lock(m_mutex);
                m_posted.wait(lock, [this] { return m_closing || !m_queue.empty(); });
                if (m_queue.empty()) {
                    return;
                }
                message = m_queue.front();
                m_queue.pop_front();
            }
            if (++count % 97 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            Acknowledge(message == WM_FILE_PROGRESS ? FileProgress.ack : OverallProgress.ack);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<unsigned> m_queue;
    bool m_closing = false;
    std::thread m_thread;
};

// Every post is answered and every wait ends, in each way of waiting and with the wait made at
// once or after other work: a lost wake-up would hang the test (and ctest's time-out fails it).
TEST(ProgressChannelTest, EveryWaitEndsOnceTheWindowHasAnswered) {
    ResetChannel();
    AnsweringWindow window;
    UpdateJob job;
    job.window = &window;
    for (int i = 0; i < 20000; ++i) {
        switch (i % 4) {
        case 0:
            PostAndWait(job, OverallProgress.ack, WM_UPDATE_PROGRESS);
            break;
        case 1:
            PostAndWait(job, FileProgress.ack, WM_FILE_PROGRESS, AckWait::SpinFirst);
            break;
        default:
            PostForAcknowledgement(job, OverallProgress.ack, WM_UPDATE_PROGRESS);
            if (i % 8 == 2) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            WaitForAcknowledgement(OverallProgress.ack, AckWait::SpinFirst);
            break;
        }
        ASSERT_EQ(OverallProgress.ack.load(), 0);
        ASSERT_EQ(FileProgress.ack.load(), 0);
    }
}

} // namespace
} // namespace korvane
