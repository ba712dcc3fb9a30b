/*
 * Installs a provider that the shared formatters call for display settings. Each call reads the
 * currency symbol, the mileage unit and time-as-decimals afresh from UserSettings, using km when
 * no mileage unit is set.
 */
#include "shell/display_settings.h"

#include "format/model_formatters.h"
#include "shell/user_settings.h"

namespace zorv {

void installUserDisplaySettings()
{
    ModelFormatters::setDisplaySettingsProvider([] {
        UserSettings& s = UserSettings::instance();
        DisplaySettings d;
        d.currencySymbol = s.currencySymbol();
        d.mileageUnit = s.mileageUnit().value_or("km");
        d.showTimeAsDecimals = s.showTimeAsDecimals();
        return d;
    });
}

} // namespace zorv
