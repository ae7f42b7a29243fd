#include "agents/jobs/job_registry.h"

#include "base/async/runtime.h"
#include "base/log.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvanel::agents::jobs {

std::string_view wake_outcome_label(WakeOutcome::Kind kind) {
  switch (kind) {
    case WakeOutcome::Kind::ran:
      return "ran";
    case WakeOutcome::Kind::conflict:
      return "conflict";
    case WakeOutcome::Kind::consent_refused:
      return "consent_refused";
    case WakeOutcome::Kind::rejected:
      return "rejected";
  }
  return "rejected";
}

namespace {

constexpr std::string_view kJobRegistryLog = "corvanel_agents::jobs";

bool is_handoff(const WakeCargo& note) { return note.custom_type == "probe-handoff"; }
// A job's own notes survive a turn that did not take them: they wait for the chat's next turn.
bool is_job_note(const WakeCargo& note) {
  return note.custom_type == "subagent-steer" || note.custom_type == "subagent-abort";
}

struct Cargo {
  WakeCargo note;
  bool from_learner = false;
};
using CargoList = std::vector<Cargo>;

struct ChatWakeEntry {
  CargoList pending;   // waiting for the next turn or a wake turn
  CargoList withheld;  // held back: background use of the chat's model was refused
  CargoList carried;   // left by an aborted or wake turn: for the next turn, never a wake by themselves
  CargoList in_flight; // copied into the running turn's inbox; settled when that turn ends
  TurnInboxHandle inbox;
  bool wake_scheduled = false;
  bool wake_again = false;
};

bool list_holds(const CargoList& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Cargo& c) { return c.note.id == id; });
}

bool entry_holds_cargo(const ChatWakeEntry& entry, std::string_view id) {
  return list_holds(entry.pending, id) || list_holds(entry.withheld, id) || list_holds(entry.carried, id) ||
         list_holds(entry.in_flight, id);
}

void append(CargoList& to, CargoList&& from) {
  std::move(from.begin(), from.end(), std::back_inserter(to));
  from.clear();
}

std::uint64_t whole_ms(base::Clock::duration d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

bool ask(const std::function<bool(std::string_view)>& hook, std::string_view chat_id) {
  return hook && hook(chat_id);
}

ChatPresence presence(const std::function<ChatPresence(std::string_view)>& hook, std::string_view chat_id) {
  return hook ? hook(chat_id) : ChatPresence::unknown;
}

class WakeQueues final : public JobRegistry, public std::enable_shared_from_this<WakeQueues> {
 public:
  WakeQueues(JobRegistryHooks hooks, WakeTiming timing, boost::asio::any_io_executor executor,
             const base::Clock& clock)
      : hooks_(std::move(hooks)), timing_(std::move(timing)), executor_(std::move(executor)), clock_(&clock) {}

  TurnInboxHandle register_turn_inbox(std::string_view chat_id) override {
    // The consent hook reads the chat's whole record: asked only when a queued note depends on
    // it. A note that needs it and arrives after this look waits in the queue, as one that
    // arrives after the registration does.
    const bool allowed = needs_consent(chat_id) && ask(hooks_.background_use_allowed, chat_id);
    return register_inbox(chat_id, allowed);
  }

  std::optional<TurnInboxHandle> register_turn_inbox_now(std::string_view chat_id) override {
    if (needs_consent(chat_id)) return std::nullopt;
    return register_inbox(chat_id, false);
  }

  bool turn_inbox_registered(std::string_view chat_id) override {
    std::lock_guard lock(mutex_);
    auto found = chats_.find(std::string(chat_id));
    return found != chats_.end() && found->second.inbox != nullptr;
  }

  bool queue_steer_note(std::string_view chat_id, WakeCargo note) override {
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    if (!entry.inbox) return false;
    if (entry_holds_cargo(entry, note.id)) return true;
    entry.inbox->push(note);
    entry.in_flight.push_back(Cargo{std::move(note), true});
    return true;
  }

  void enqueue_job_wake(std::string_view chat_id, WakeCargo note) override {
    log::debug(log::kTimingTarget, "wake.enqueue chat={} marker={} kind={}", chat_id, note.id, note.custom_type);
    const ChatPresence chat = presence(hooks_.chat_exists, chat_id);
    if (chat == ChatPresence::unknown) {
      // Not known to be deleted, yet nowhere to deliver it now: the job's delivery stays
      // pending for crash recovery rather than being settled as if the chat were gone.
      log::warn(kJobRegistryLog, "chat could not be checked; note left for recovery chat={} marker={}", chat_id,
                note.id);
      return;
    }
    if (chat == ChatPresence::absent || (hooks_.holds_message && hooks_.holds_message(chat_id, note.id))) {
      // Nowhere to deliver it, or delivered already: the job's delivery is settled.
      if (hooks_.ack_job_delivery) hooks_.ack_job_delivery(chat_id, note);
      request_wake_pass(chat_id);
      return;
    }
    // Asked before locking: the hook reads stored records, which the lock must not wait on.
    const bool allowed = ask(hooks_.background_use_allowed, chat_id);
    {
      std::lock_guard lock(mutex_);
      ChatWakeEntry& entry = entry_for(chat_id);
      if (!entry_holds_cargo(entry, note.id)) {
        if (entry.inbox && !is_handoff(note) && allowed) {
          entry.inbox->push(note);
          entry.in_flight.push_back(Cargo{std::move(note), false});
        } else {
          entry.pending.push_back(Cargo{std::move(note), false});
        }
      }
    }
    request_wake_pass(chat_id);
  }

  void drain_pending_wakes(std::string_view chat_id, const std::vector<std::string>& acknowledged_ids,
                           bool reply_lost) override {
    CargoList consumed;
    {
      std::lock_guard lock(mutex_);
      ChatWakeEntry& entry = entry_for(chat_id);
      entry.inbox.reset();
      CargoList in_flight = std::move(entry.in_flight);
      entry.in_flight.clear();
      for (Cargo& cargo : in_flight) {
        const bool taken =
            std::find(acknowledged_ids.begin(), acknowledged_ids.end(), cargo.note.id) != acknowledged_ids.end();
        if (taken) {
          consumed.push_back(std::move(cargo));
        } else if (cargo.from_learner) {
          entry.pending.push_back(std::move(cargo));
        } else if (reply_lost && is_job_note(cargo.note)) {
          entry.carried.push_back(std::move(cargo));
        } else {
          entry.pending.push_back(std::move(cargo));
        }
      }
    }
    // Outside the lock: the hooks save records.
    acknowledge(chat_id, consumed);
    request_wake_pass(chat_id);
  }

  void apply_background_consent(std::string_view chat_id, bool allowed) override {
    {
      std::lock_guard lock(mutex_);
      ChatWakeEntry& entry = entry_for(chat_id);
      if (allowed) {
        append(entry.pending, std::move(entry.withheld));
      } else {
        withhold_from_running_turn(entry);
        CargoList staying;
        for (Cargo& cargo : entry.pending) {
          (cargo.from_learner ? staying : entry.withheld).push_back(std::move(cargo));
        }
        entry.pending = std::move(staying);
      }
    }
    request_wake_pass(chat_id);
  }

  void request_wake_pass(std::string_view chat_id) override {
    {
      std::lock_guard lock(mutex_);
      ChatWakeEntry& entry = entry_for(chat_id);
      if (entry.wake_scheduled) {
        entry.wake_again = true;
        return;
      }
      // Without an executor (a state built for tests of other parts) nothing wakes a chat.
      if (!executor_) return;
      entry.wake_scheduled = true;
    }
    base::spawn(executor_, wake_chat_task(shared_from_this(), std::string(chat_id)), "wake task");
  }

  bool wake_task_active(std::string_view chat_id) override {
    std::lock_guard lock(mutex_);
    auto found = chats_.find(std::string(chat_id));
    return found != chats_.end() && found->second.wake_scheduled;
  }

  void set_wake_starter(WakeStarter starter) override {
    std::lock_guard lock(mutex_);
    starter_ = std::make_shared<const WakeStarter>(std::move(starter));
  }

 private:
  ChatWakeEntry& entry_for(std::string_view chat_id) {
    auto found = chats_.find(std::string(chat_id));
    if (found != chats_.end()) return found->second;
    return chats_.emplace(std::string(chat_id), ChatWakeEntry{}).first->second;
  }

  // Moves the chat's queued notes that may go to the new inbox (`allowed`: background use
  // granted) into it, and makes it the chat's.
  TurnInboxHandle register_inbox(std::string_view chat_id, bool allowed) {
    auto inbox = std::make_shared<steer::TurnInbox>();
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    append(entry.pending, std::move(entry.carried));
    CargoList staying;
    for (Cargo& cargo : entry.pending) {
      // A hand-off and the learner's own notes need no consent: the learner is waiting.
      if (is_handoff(cargo.note) || cargo.from_learner || allowed) {
        inbox->push(cargo.note);
        entry.in_flight.push_back(std::move(cargo));
      } else {
        staying.push_back(std::move(cargo));
      }
    }
    entry.pending = std::move(staying);
    entry.inbox = inbox;
    return inbox;
  }

  // Whether a note queued for the chat goes to a turn only with the chat's background consent.
  bool needs_consent(std::string_view chat_id) {
    std::lock_guard lock(mutex_);
    auto found = chats_.find(std::string(chat_id));
    if (found == chats_.end()) return false;
    auto depends = [](const Cargo& cargo) { return !is_handoff(cargo.note) && !cargo.from_learner; };
    return std::ranges::any_of(found->second.pending, depends) || std::ranges::any_of(found->second.carried, depends);
  }

  void acknowledge(std::string_view chat_id, const CargoList& consumed) const {
    if (!hooks_.ack_job_delivery) return;
    for (const Cargo& cargo : consumed) hooks_.ack_job_delivery(chat_id, cargo.note);
  }

  // Consent refused while a turn runs: notes still waiting in its inbox come out again; job
  // notes are held, the learner's own go back in. Notes the turn already took stay in flight.
  static void withhold_from_running_turn(ChatWakeEntry& entry) {
    if (!entry.inbox) return;
    std::vector<WakeCargo> waiting = entry.inbox->take_all();
    auto was_waiting = [&](const Cargo& cargo) {
      return std::any_of(waiting.begin(), waiting.end(), [&](const WakeCargo& n) { return n.id == cargo.note.id; });
    };
    CargoList staying;
    for (Cargo& cargo : entry.in_flight) {
      if (!was_waiting(cargo)) {
        staying.push_back(std::move(cargo));
      } else if (cargo.from_learner) {
        entry.inbox->push(cargo.note);
        staying.push_back(std::move(cargo));
      } else {
        entry.withheld.push_back(std::move(cargo));
      }
    }
    entry.in_flight = std::move(staying);
  }

  boost::asio::awaitable<bool> ask_blocking(const std::function<bool(std::string_view)>& hook,
                                            const std::string& chat_id) {
    auto job = [&hook, &chat_id] { return ask(hook, chat_id); };
    co_return co_await base::run_blocking(std::move(job));
  }

  boost::asio::awaitable<ChatPresence> presence_blocking(const std::string& chat_id) {
    auto job = [this, &chat_id] { return presence(hooks_.chat_exists, chat_id); };
    co_return co_await base::run_blocking(std::move(job));
  }

  static boost::asio::awaitable<void> wake_chat_task(std::shared_ptr<WakeQueues> self, std::string chat_id) {
    for (;;) {
      co_await self->wake_pass(chat_id);
      std::lock_guard lock(self->mutex_);
      auto found = self->chats_.find(chat_id);
      if (found == self->chats_.end()) co_return;
      if (found->second.wake_again) {
        found->second.wake_again = false;
        continue;
      }
      found->second.wake_scheduled = false;
      co_return;
    }
  }

  // One look at the chat's queue: hand it to the running turn, hold it, leave it for the
  // learner's next turn, or start a wake turn for it (retried while other turns hold the chat).
  boost::asio::awaitable<void> wake_pass(const std::string& chat_id) {
    std::size_t attempt = 0;
    for (;;) {
      const ChatPresence chat = co_await presence_blocking(chat_id);
      // A chat that cannot be checked now is left as it is: its notes wait for its next turn
      // or a later pass.
      if (chat == ChatPresence::unknown) co_return;
      const bool exists = chat == ChatPresence::present;
      bool only_learner = true;
      bool handoff = false;
      TurnInboxHandle inbox;
      {
        std::lock_guard lock(mutex_);
        ChatWakeEntry& entry = entry_for(chat_id);
        if (!exists) {
          // A deleted chat: its queues go unacknowledged (the jobs' deliveries stay pending).
          entry.pending.clear();
          entry.withheld.clear();
          entry.carried.clear();
          co_return;
        }
        for (const Cargo& cargo : entry.pending) {
          only_learner = only_learner && cargo.from_learner;
          handoff = handoff || is_handoff(cargo.note);
        }
        inbox = entry.inbox;
      }
      if (only_learner) co_return;  // learner notes never wake a chat

      const bool allowed = co_await ask_blocking(hooks_.background_use_allowed, chat_id);
      if (inbox) {
        if (allowed) hand_to_running_turn(chat_id);
        co_return;
      }
      if (!allowed) {
        withhold_pending(chat_id);
        co_return;
      }
      if (!co_await ask_blocking(hooks_.ready_for_wake, chat_id)) co_return;

      const auto grace_start = clock_->now();
      if (!handoff) co_await clock_->sleep_for(timing_.grace);
      log::debug(log::kTimingTarget, "wake.grace chat={} grace_ms={} handoff={}", chat_id, whole_ms(clock_->now() - grace_start),
                 handoff);
      const bool busy = co_await ask_blocking(hooks_.turn_in_flight, chat_id);
      if (busy || !co_await ask_blocking(hooks_.ready_for_wake, chat_id)) continue;

      CargoList taken = take_for_wake(chat_id);
      if (taken.empty()) co_return;
      std::vector<WakeCargo> copies;
      copies.reserve(taken.size());
      for (const Cargo& cargo : taken) copies.push_back(cargo.note);
      const auto turn_start = clock_->now();
      log::debug(log::kTimingTarget, "wake.fire chat={} cargo={}", chat_id, copies.size());
      auto turn = start_wake_turn(chat_id, std::move(copies));
      WakeOutcome outcome = co_await std::move(turn);
      log::debug(log::kTimingTarget, "wake.done chat={} result={} wake_turn_ms={}", chat_id, wake_outcome_label(outcome.kind),
                 whole_ms(clock_->now() - turn_start));

      switch (outcome.kind) {
        case WakeOutcome::Kind::conflict: {
          {
            std::lock_guard lock(mutex_);
            append(entry_for(chat_id).pending, std::move(taken));
          }
          const auto& backoff = timing_.retry_backoff;
          const auto wait = backoff.empty() ? std::chrono::milliseconds(std::chrono::seconds(1))
                                            : backoff[std::min(attempt, backoff.size() - 1)];
          if (!backoff.empty()) attempt = std::min(attempt + 1, backoff.size() - 1);
          co_await clock_->sleep_for(wait);
          continue;
        }
        case WakeOutcome::Kind::ran: {
          CargoList consumed = file_after_run(chat_id, std::move(taken), outcome.delivered_note_ids);
          // Off the lock: the acknowledgement saves job records.
          auto ack = [this, &chat_id, &consumed] { acknowledge(chat_id, consumed); };
          co_await base::run_blocking(std::move(ack));
          co_return;
        }
        case WakeOutcome::Kind::consent_refused: {
          std::lock_guard lock(mutex_);
          append(entry_for(chat_id).withheld, std::move(taken));
          co_return;
        }
        case WakeOutcome::Kind::rejected:
          file_after_rejection(chat_id, std::move(taken), outcome.reason);
          co_return;
      }
      co_return;
    }
  }

  boost::asio::awaitable<WakeOutcome> start_wake_turn(const std::string& chat_id, std::vector<WakeCargo> notes) {
    std::shared_ptr<const WakeStarter> starter;
    {
      std::lock_guard lock(mutex_);
      starter = starter_;
    }
    if (!starter || !*starter) {
      co_return WakeOutcome{WakeOutcome::Kind::rejected, {}, "server is shutting down"};
    }
    auto turn = (*starter)(std::string(chat_id), std::move(notes));
    co_return co_await std::move(turn);
  }

  void hand_to_running_turn(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    if (!entry.inbox) return;  // the turn ended meanwhile; its drain asked for another pass
    CargoList staying;
    for (Cargo& cargo : entry.pending) {
      if (is_handoff(cargo.note)) {
        staying.push_back(std::move(cargo));
      } else {
        entry.inbox->push(cargo.note);
        entry.in_flight.push_back(std::move(cargo));
      }
    }
    entry.pending = std::move(staying);
  }

  void withhold_pending(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    CargoList staying;
    for (Cargo& cargo : entry.pending) (cargo.from_learner ? staying : entry.withheld).push_back(std::move(cargo));
    entry.pending = std::move(staying);
  }

  CargoList take_for_wake(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    CargoList taken;
    CargoList staying;
    for (Cargo& cargo : entry.pending) (cargo.from_learner ? staying : taken).push_back(std::move(cargo));
    entry.pending = std::move(staying);
    return taken;
  }

  // Files what the wake turn left; gives the notes it consumed, to acknowledge.
  CargoList file_after_run(const std::string& chat_id, CargoList taken, const std::vector<std::string>& consumed_ids) {
    CargoList consumed;
    {
      std::lock_guard lock(mutex_);
      ChatWakeEntry& entry = entry_for(chat_id);
      for (Cargo& cargo : taken) {
        if (std::find(consumed_ids.begin(), consumed_ids.end(), cargo.note.id) != consumed_ids.end()) {
          consumed.push_back(std::move(cargo));
        } else if (is_job_note(cargo.note)) {
          entry.carried.push_back(std::move(cargo));
        } else {
          entry.pending.push_back(std::move(cargo));
        }
      }
    }
    return consumed;
  }

  void file_after_rejection(const std::string& chat_id, CargoList taken, const std::string& reason) {
    std::lock_guard lock(mutex_);
    ChatWakeEntry& entry = entry_for(chat_id);
    for (Cargo& cargo : taken) {
      if (is_job_note(cargo.note)) {
        entry.carried.push_back(std::move(cargo));
        continue;
      }
      std::erase_if(entry.pending, [&](const Cargo& c) { return c.note.id == cargo.note.id; });
      log::warn(kJobRegistryLog, "non-job wake cargo rejected; dropped chat={} marker={} reason={}", chat_id,
                cargo.note.id, reason);
    }
  }

  const JobRegistryHooks hooks_;
  const WakeTiming timing_;
  const boost::asio::any_io_executor executor_;
  const base::Clock* clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, ChatWakeEntry> chats_;
  std::shared_ptr<const WakeStarter> starter_;
};

}  // namespace

JobRegistryPtr new_job_registry(JobRegistryHooks hooks, WakeTiming timing, boost::asio::any_io_executor executor,
                                const base::Clock& clock) {
  return std::make_shared<WakeQueues>(std::move(hooks), std::move(timing), std::move(executor), clock);
}

}  // namespace corvanel::agents::jobs
