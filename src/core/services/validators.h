#pragma once

#include "services/validator.h"

namespace zorv {

// Records that belong to a course and a task.
class ProjectTaskRelatedEntityValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowEditing(const RecordPtr& record, nlohmann::json& errors) override;
};

// Time entries, expenses and log events: an approved entry is not changed, created or deleted.
class ApprovedEntryValidator : public ProjectTaskRelatedEntityValidator {
public:
    bool allowCreating(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowEditing(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

class TimeEntryValidator : public ApprovedEntryValidator {
public:
    // An entry being timed by the running clock may have no hours yet.
    bool validate(const RecordPtr& record, bool isClockRunning, nlohmann::json& errors);
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

class ExpenseValidator : public ApprovedEntryValidator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

class LogEventValidator : public ApprovedEntryValidator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

// Incomes: creating and deleting are answered as editing is.
class IncomeValidator : public ProjectTaskRelatedEntityValidator {
public:
    bool allowCreating(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

class FixedIncomeValidator : public IncomeValidator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

class DerivedIncomeValidator : public IncomeValidator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

class ProjectValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

class TaskValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowEditing(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

class ClientValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

class TagValidator : public Validator {};

class PersonCostValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

class TaxRateValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
};

// An attachment follows the record that owns it; one without owner fails every question silently.
class AttachmentInfoValidator : public Validator {
public:
    bool validate(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowCreating(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowEditing(const RecordPtr& record, nlohmann::json& errors) override;
    bool allowDeleting(const RecordPtr& record, nlohmann::json& errors) override;
};

} // namespace zorv
