#include "models/edit_checks.h"

#include "services/mediator.h"

#include <QStringList>

namespace zorv {

QString validatorMessage(const nlohmann::json& errors)
{
    QStringList lines;
    if (errors.is_object()) {
        for (auto it = errors.begin(); it != errors.end(); ++it) {
            const QString message = QString::fromStdString(it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
            lines << (it.key() == "reason_fmt" ? message : QStringLiteral("%1: %2").arg(QString::fromStdString(it.key()), message));
        }
    }
    return lines.join('\n');
}

QString deleteRefusalOf(Mediator& mediator, const RecordPtr& record)
{
    nlohmann::json errors = nlohmann::json::object();
    if (mediator.validator().allowDeleting(record, errors))
        return {};
    return validatorMessage(errors);
}

} // namespace zorv
