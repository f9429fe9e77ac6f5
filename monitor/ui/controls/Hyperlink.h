#pragma once
// Link text for rich-text labels (the status notification's account text).

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tarsel {

// Rich text in which the whole of `text` is one blue link to `url`. The text is
// HTML-escaped first, so a name holding "<" or "&" shows as written and adds no
// markup or link of its own. The link is made only when `url` is valid and its
// scheme is one of `allowedSchemes` (compared without case); otherwise the result
// is the escaped text alone. An empty text gives an empty result.
QString hyperlinkFromString(const QString& text, const QUrl& url,
                            const QStringList& allowedSchemes = {QStringLiteral("https")});

}  // namespace tarsel
