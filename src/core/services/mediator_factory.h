#pragma once

#include "services/mediator.h"

#include <functional>
#include <memory>

namespace zorv {

// The registry of the twelve entity services over the main context.
class MediatorFactory {
public:
    static MediatorFactory& instance();

    // Keeps the main context and creates the entity services bound to it.
    void configure(std::shared_ptr<ObjectContext> mainContext);
    // Rebinds the existing services to a new main context (after the store file was replaced).
    void reconfigure(std::shared_ptr<ObjectContext> mainContext);
    bool isConfigured() const { return context_ != nullptr; }

    ObjectContext& context() const;
    const std::string& persistantStoreId() const;
    // A worker context over the same store; the caller owns it.
    std::unique_ptr<ObjectContext> newManagedObjectContext() const;

    TagMediator& tagMediator() const { return *tag_; }
    ClientMediator& clientMediator() const { return *client_; }
    ProjectMediator& projectMediator() const { return *project_; }
    TaskMediator& taskMediator() const { return *task_; }
    TimeEntryMediator& timeEntryMediator() const { return *timeEntry_; }
    ExpenseMediator& expenseMediator() const { return *expense_; }
    LogEventMediator& logEventMediator() const { return *logEvent_; }
    PersonCostsMediator& personCostsMediator() const { return *personCosts_; }
    TaxRateMediator& taxRateMediator() const { return *taxRate_; }
    DerivedIncomeMediator& derivedIncomeMediator() const { return *derivedIncome_; }
    FixedIncomeMediator& fixedIncomeMediator() const { return *fixedIncome_; }
    AttachmentInfoMediator& attachmentInfoMediator() const { return *attachmentInfo_; }

    // The service of that entity name (exact match), or nullptr.
    Mediator* getMediatorForEntityNamed(std::string_view name) const;

    // Sync mode: a user is signed in. Read from the settings unless a test replaces it.
    bool isSyncMode() const;
    void setSyncModeProvider(std::function<bool()> provider) { syncMode_ = std::move(provider); }
    // Where operations go in sync mode; nullptr drops them (nothing is queued offline anyway).
    void setOperationSink(OperationSink* sink) { sink_ = sink; }
    OperationSink* operationSink() const { return sink_; }

private:
    MediatorFactory() = default;
    std::shared_ptr<ObjectContext> context_;
    std::unique_ptr<TagMediator> tag_;
    std::unique_ptr<ClientMediator> client_;
    std::unique_ptr<ProjectMediator> project_;
    std::unique_ptr<TaskMediator> task_;
    std::unique_ptr<TimeEntryMediator> timeEntry_;
    std::unique_ptr<ExpenseMediator> expense_;
    std::unique_ptr<LogEventMediator> logEvent_;
    std::unique_ptr<PersonCostsMediator> personCosts_;
    std::unique_ptr<TaxRateMediator> taxRate_;
    std::unique_ptr<DerivedIncomeMediator> derivedIncome_;
    std::unique_ptr<FixedIncomeMediator> fixedIncome_;
    std::unique_ptr<AttachmentInfoMediator> attachmentInfo_;
    std::function<bool()> syncMode_;
    OperationSink* sink_ = nullptr;
};

// The running clock's entry as kept in the settings: its object URI, or nothing.
std::optional<std::string> runningTimeEntryURI();
// Stores or (with nothing) forgets the running entry and its start; does nothing when unchanged.
void updateRunningTimeEntry(const std::optional<std::string>& uri, const std::optional<std::string>& clockStartDate);

} // namespace zorv
