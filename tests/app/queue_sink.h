#pragma once

#include "store/context.h"
#include "sync/operation_queue.h"

#include <memory>
#include <string>
#include <vector>

namespace zorv::test {

// The real operation queue standing in for the sync manager; nothing is sent.
class QueueSink : public OperationSink {
public:
    explicit QueueSink(std::shared_ptr<PersistentStore> store) : queue(std::move(store)) {}
    void queueOperation(int type, const std::optional<nlohmann::json>& p, const std::optional<nlohmann::json>& u,
                        const RecordPtr& r) override
    {
        queue.queueOperation(type, p, u, r);
    }
    size_t countQueuedOperationsForEntity(const RecordPtr& r) override { return queue.countQueuedOperationsForEntity(r); }

    // "Create Project", ... for every queued operation, in order.
    std::vector<std::string> queued()
    {
        static const char* types[] = {"Delete", "Create", "Update"};
        std::vector<std::string> out;
        for (const auto& op : queue.getOperations()) {
            auto type = std::get<std::int64_t>(op->value("operationType"));
            out.push_back(std::string(type < 3 ? types[type] : "Other") + " " + op->string("entityClass").value_or(""));
        }
        return out;
    }

    OperationQueueManager queue;
};

} // namespace zorv::test
