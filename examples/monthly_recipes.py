"""The recipes of the example monthly report (monthly.docx).

A month of made-up shop figures: a daily table that runs over several pages,
money and percentage columns, a wide table of regions by month for the
landscape section, two charts and a small table for the cells and the
two-column section.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

REGIONS = ["North", "South", "East", "West", "Centre"]
MONTHS = pd.date_range("2022-07-01", periods=12, freq="MS")


def _rng():
    return np.random.default_rng(2023)


def daily_sales(days):
    rng = _rng()
    dates = pd.date_range("2022-07-01", periods=days, freq="D")
    orders = rng.integers(80, 400, days)
    revenue = (orders * rng.normal(62.5, 9, days)).round(2)
    return (
        pd.DataFrame(
            {
                "Date": dates,
                "Orders": orders,
                "Revenue (€)": revenue,
                "Average order (€)": (revenue / orders).round(2),
                "Conversion (%)": rng.normal(3.1, 0.4, days).round(2),
            }
        )
        .style.format(
            {
                "Date": "{:%a %d %b %Y}",
                "Revenue (€)": "{:,.2f}",
                "Average order (€)": "{:,.2f}",
                "Conversion (%)": "{:.1f}%",
            }
        )
        .set_caption("Orders and revenue by day")
        .hide(axis="index")
    )


def regions_by_month():
    rng = _rng()
    data = {month.strftime("%b %y"): rng.integers(8_000, 40_000, len(REGIONS)) for month in MONTHS}
    frame = pd.DataFrame(data, index=pd.Index(REGIONS, name="Region"))
    frame.loc["Total"] = frame.sum()
    return frame


def month_summary():
    return {"Measure": ["Orders", "Revenue (€)", "Best day"], "Value": ["71,310", "4,459,812.35", "2023-03-14"]}


def top_products(count):
    rng = _rng()
    names = ["Desk lamp", "Office chair", "Monitor arm", "Notebook", "Standing desk", "Cable tray", "Footrest"]
    return pd.DataFrame({"Product": names[:count], "Units": rng.integers(300, 2_000, count)}).sort_values(
        "Units", ascending=False
    )


def revenue_trend():
    frame = regions_by_month()
    figure, axes = plt.subplots(figsize=(7, 3.2))
    for region in REGIONS:
        axes.plot(MONTHS, frame.loc[region].to_numpy(), marker="o", label=region)
    axes.set(title="Revenue by region", ylabel="€")
    axes.legend(ncols=5, fontsize="small", loc="upper center")
    axes.grid(alpha=0.3)
    figure.autofmt_xdate()
    return figure


def share_chart():
    totals = regions_by_month().drop(index="Total").sum(axis=1)
    figure, axes = plt.subplots(figsize=(4, 4))
    axes.pie(totals, labels=totals.index, autopct="%1.0f%%")
    axes.set_title("Share of revenue")
    # What a screen reader says in place of the chart: the shares themselves.
    shares = ", ".join(f"{region} {share:.0%}" for region, share in (totals / totals.sum()).items())
    figure.alt_text = f"Share of revenue by region: {shares}"
    return figure


def month_name():
    return "June 2023"


recipes = {
    "month": [month_name, {}],
    "daily": [daily_sales, {"days": 340}],
    "regions": [regions_by_month, {}],
    "summary": [month_summary, {}],
    "top_products": [top_products, {"count": 6}],
    "trend": [revenue_trend, {}],
    "share": [share_chart, {}],
}
