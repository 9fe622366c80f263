// The Qt half of the drag payload: the drag's QMimeData and the drop check. Qt cannot keep a drag's data from
// other applications, so a drop is taken only when Qt reports it as coming from this process (it gives such a
// drop its source object) and the envelope verifies under this process's key.
#include <QByteArray>
#include <QMimeData>
#include <QString>

#include "ui/model/IconDragPayload.h"

namespace quillet::ui {

std::unique_ptr<QMimeData> IconDragPayload::itemProvider() const {
  auto data = std::make_unique<QMimeData>();
  const std::optional<std::string> envelope = authenticatedData();
  if (!envelope) return data;
  // The bytes are fixed now; every later read of the drag's data returns the same bytes.
  data->setData(QString::fromLatin1(kMimeType), QByteArray(envelope->data(), static_cast<qsizetype>(envelope->size())));
  return data;
}

std::optional<IconDragPayload> IconDragPayload::fromDrop(const QMimeData* data, const QObject* source) {
  if (data == nullptr || source == nullptr) return std::nullopt;
  const QString type = QString::fromLatin1(kMimeType);
  if (!data->hasFormat(type)) return std::nullopt;
  const QByteArray bytes = data->data(type);
  return decode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace quillet::ui
