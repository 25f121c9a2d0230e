/*
 * Writes a traffic plan into a device one item at a time. Feeder passes replayed and generated
 * items to feed or feed_kmsg, which first let pace hold the item back and then, without a rate,
 * wait for room before writing. A set stop flag makes pace or the room wait give up, and that
 * false travels up through run to the caller of feed_traffic.
 */
#include "sim/traffic.h"

#include "sim/generator.h"

#include <thread>

namespace sim {

namespace {

class Feeder {
public:
    Feeder(Device &device, const TrafficPlan &plan, const std::atomic<bool> *stop)
        : device_(device), plan_(plan), stop_(stop)
    {
    }

    bool run()
    {
        for (const auto &replay : plan_.replays)
            for (const ReplayEntry &e : replay.second.entries)
                if (!feed(replay.first, replay_entry(e)))
                    return false;
        Generator gen(plan_.seed);
        uint64_t total = plan_.entries + plan_.kmsg_lines;
        uint64_t kmsg_done = 0;
        // With 6 entries and 2 kernel lines, total is 8 and the kernel lines go out at i = 3 and i
        // = 7.
        for (uint64_t i = 0; i < total; i++) {
            // Kernel line k goes out once its share of the items is due.
            bool kmsg = kmsg_done < plan_.kmsg_lines && (kmsg_done + 1) * total <= (i + 1) * plan_.kmsg_lines;
            bool ok;
            if (kmsg) {
                kmsg_done++;
                ok = feed_kmsg(gen.next_kmsg_line());
            } else {
                GeneratedEntry g = gen.next_entry();
                ok = feed(g.stream, std::move(g.entry));
            }
            if (!ok)
                return false;
        }
        return true;
    }

private:
    bool stopped() const { return stop_ != nullptr && stop_->load(); }

    bool pace()
    {
        if (plan_.rate <= 0)
            return !stopped();
        // Due times count from the start, not from the last item, so a late feed catches up
        // without sleeping; at rate 50, item 10 is due after 200 ms.
        auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(items_) / plan_.rate));
        items_++;
        while (Clock::now() < due) {
            if (stopped())
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), Millis(10)));
        }
        return !stopped();
    }

    bool feed(Stream s, std::string entry)
    {
        if (!pace())
            return false;
        // The wait is given 20 ms at a time so that stop is looked at in between. With a rate set,
        // the write does not wait for room.
        while (plan_.rate <= 0 && !device_.wait_room(s, entry.size(), Millis(20)))
            if (stopped())
                return false;
        device_.write_raw(s, std::move(entry));
        return true;
    }

    bool feed_kmsg(const std::string &line)
    {
        if (!pace())
            return false;
        while (plan_.rate <= 0 && !device_.wait_kmsg_room(line.size(), Millis(20)))
            if (stopped())
                return false;
        device_.write_kmsg(line);
        return true;
    }

    Device &device_;
    const TrafficPlan &plan_;
    const std::atomic<bool> *stop_;
    Clock::time_point start_ = Clock::now();
    uint64_t items_ = 0;
};

}  // namespace

std::string replay_entry(const ReplayEntry &e)
{
    return text_entry(e.priority, e.tag, e.message, EntryOrigin{e.pid, e.tid, e.sec, e.nsec});
}

bool feed_traffic(Device &device, const TrafficPlan &plan, const std::atomic<bool> *stop)
{
    return Feeder(device, plan, stop).run();
}

}  // namespace sim
