/*
 * Builds one journal entry for each store change and hands it to the system journal sink. The two
 * entry points fill in the kind of change and what they know of it. finish() then stamps the
 * component, the result and the outcome, and adds the thread's last error reason when the call
 * failed. Both entry points build their entry inside vrex::journal::quietly and are declared
 * noexcept.
 */
#include "store_journal.h"

#include <cstring>

#include "change_journal/change_journal.h"
#include "vault_record/container_record.h"
#include "vault_store_core/store_error.h"

namespace vault {

namespace {

using vrex::journal::Change;

// A nonzero rc marks the entry Failed and copies lastError(), the reason the failed call left on
// this thread; rc 0 gives Done with no detail.
void finish(Change &change, int rc) {
    change.component = vrex::journal::Component::Store;
    change.result = rc;
    change.outcome = rc == 0 ? vrex::journal::Outcome::Done : vrex::journal::Outcome::Failed;
    if (rc != 0)
        change.detail = lastError();
    vrex::journal::record(change, vrex::journal::systemSink());
}

}  // namespace

void recordRecordChange(bool add, const char *id, const PreviousRecord &previous, const _ContainerPolicy *after,
                        int rc) noexcept {
    vrex::journal::quietly([&] {
        Change change;
        change.kind = add ? vrex::journal::Kind::Write : vrex::journal::Kind::Remove;
        // The id as handed in, up to its record's length: it may be anything.
        if (id != nullptr)
            change.containerId.assign(id, strnlen(id, sizeof(_ContainerPolicy::container_id)));
        // previous.record is set only when the locked lookup found the id, so a first add, or a
        // remove of an absent id, has no before switches.
        if (previous.record)
            change.before = vrex::record::switchesOf(*previous.record);
        // After switches are kept only for a successful change: a remove passes null, and a
        // refused add records none.
        if (after != nullptr && rc == 0)
            change.after = vrex::record::switchesOf(*after);
        finish(change, rc);
    });
}

void recordWholeStoreChange(WholeStoreChange whole, std::optional<long> count, int rc) noexcept {
    vrex::journal::quietly([&] {
        Change change;
        // Any value other than Clear or Save is recorded as a Sync.
        change.kind = whole == WholeStoreChange::Clear  ? vrex::journal::Kind::Clear
                      : whole == WholeStoreChange::Save ? vrex::journal::Kind::Save
                                                        : vrex::journal::Kind::Sync;
        // Only a save passes a count; clear and sync pass nullopt.
        change.records = count;
        finish(change, rc);
    });
}

}  // namespace vault
