#include "ui/SiteGridDelegate.h"

#include "ui/SiteListModel.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>

namespace tlv {

namespace {

// Centred, but never starting left of or above the cell's top-left corner when the text is
// wider or taller than the cell.
QRect centredText(const QFontMetrics& metrics, const QRect& cell, const QString& text) {
    const QSize size = metrics.size(Qt::TextSingleLine, text);
    const int left = cell.left() + std::max(0, (cell.width() - size.width()) / 2);
    const int top = cell.top() + std::max(0, (cell.height() - size.height()) / 2);
    return {left, top, size.width(), size.height()};
}

} // namespace

int TSiteGridDelegate::FillWidth(const QRect& cell, double x) {
    // The cell's right edge R is one past its last pixel: W = R - L - 4.
    const int inner = cell.width() - 4;
    return static_cast<int>(x * 100 * inner / 100);
}

void TSiteGridDelegate::DrawProgressBar(QPainter& painter, const QRect& cell, double x,
                                        const QString& text) {
    if (x < 0 || x > 1)
        return;
    painter.save();
    // The frame covers L+1 .. R-2 and T+1 .. B-2, R and B lying one past the cell; a one-pixel
    // pen draws a QRect one pixel wider and taller than its size.
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(cell.left() + 1, cell.top() + 1, cell.width() - 3, cell.height() - 3));
    const int fill = FillWidth(cell, x);
    if (fill > 0)
        painter.fillRect(QRect(cell.left() + 2, cell.top() + 2, fill, cell.height() - 4),
                         QColor(0, 255, 0));
    painter.setPen(Qt::black);
    painter.drawText(centredText(painter.fontMetrics(), cell, text), Qt::AlignLeft, text);
    painter.restore();
}

void TSiteGridDelegate::DrawStaleBadge(QPainter& painter, const QRect& picture) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // A small clock over the picture's lower right quarter, ringed in white so that it stands
    // apart from every state's picture (the red of a failure included).
    const QRectF face(picture.right() - 8.5, picture.bottom() - 8.5, 9, 9);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(QColor(0xf2, 0xa0, 0x1c));
    painter.drawEllipse(face);
    const QPointF centre = face.center();
    painter.setPen(QPen(QColor(0x3a, 0x2a, 0x00), 1.2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre, centre + QPointF(0, -3));
    painter.drawLine(centre, centre + QPointF(2.2, 0));
    painter.restore();
}

void TSiteGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    // The background (and selection) as the style draws it, without the item's own content.
    item.text.clear();
    item.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const QRect cell = option.rect;
    switch (index.column()) {
    case TSiteListModel::PictureColumn: {
        const auto icon = index.data(Qt::DecorationRole).value<QIcon>();
        const QRect picture(cell.topLeft(), QSize(16, 16));
        if (!icon.isNull())
            icon.paint(painter, picture);
        if (index.data(TSiteListModel::StaleRole).toBool())
            DrawStaleBadge(*painter, picture);
        break;
    }
    case TSiteListModel::NameColumn:
    case TSiteListModel::StatusColumn: {
        const QString text = index.data(Qt::DisplayRole).toString();
        const bool selected = option.state & QStyle::State_Selected;
        painter->save();
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText
                                                      : QPalette::Text));
        const int height = option.fontMetrics.height();
        // Vertically centred, or one pixel below the top when the text is taller.
        const int top = height > cell.height() ? cell.top() + 1
                                               : cell.top() + (cell.height() - height) / 2;
        const QRect area(cell.left() + 1, top, cell.width() - 1, height);
        painter->drawText(area, Qt::AlignLeft | Qt::AlignTop,
                          option.fontMetrics.elidedText(text, Qt::ElideRight, area.width()));
        painter->restore();
        break;
    }
    case TSiteListModel::ProgressColumn: {
        painter->save();
        painter->setFont(option.font);
        DrawProgressBar(*painter, cell, index.data(TSiteListModel::ProgressRole).toDouble(),
                        index.data(Qt::DisplayRole).toString());
        painter->restore();
        break;
    }
    }
}

} // namespace tlv
