#pragma once

#include <QStyledItemDelegate>

namespace tlv {

// Draws the site grid's cells from the model's roles: the status picture at the cell's top-left
// corner (with a clock badge on the picture of a site that lacks a fresh verified copy), the name
// and the status text one pixel in from the left, and the progress bar.
class TSiteGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // The bar for value x (0 to 1, anything else draws nothing) in `cell`: a black frame one
    // pixel inside the cell, the share x of the inner width filled in lime, and `text` centred
    // over the whole cell.
    static void DrawProgressBar(QPainter& painter, const QRect& cell, double x,
                                const QString& text);
    // The mark of a site without a fresh verified copy, over the lower right of its status
    // picture (`picture`: the 16x16 square the picture fills).
    static void DrawStaleBadge(QPainter& painter, const QRect& picture);
    // The width of the lime fill for value x in a cell of that width.
    static int FillWidth(const QRect& cell, double x);
};

} // namespace tlv
