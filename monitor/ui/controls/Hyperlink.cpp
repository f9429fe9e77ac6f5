/*
 * Builds the rich text of a link, falling back to the escaped text alone when the URL fails a
 * check.
 */
#include "monitor/ui/controls/Hyperlink.h"

namespace tarsel {

QString hyperlinkFromString(const QString& text, const QUrl& url,
                            const QStringList& allowedSchemes) {
  if (text.isEmpty()) return {};
  const QString escaped = text.toHtmlEscaped();
  if (!url.isValid() || url.isRelative() ||
      !allowedSchemes.contains(url.scheme(), Qt::CaseInsensitive)) {
    return escaped;
  }
  const QString href = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
  // The two-argument arg() fills both markers in one pass, so a "%20" in the encoded URL is not
  // taken for a place marker.
  return QStringLiteral("<a href=\"%1\"><span style=\"color:#0000ff;\">%2</span></a>")
      .arg(href, escaped);
}

}  // namespace tarsel
