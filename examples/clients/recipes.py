"""The recipes of the client reports: one report per client and month.

    varn-folivo batch examples/clients/report.md.j2 --recipes examples/clients/recipes.py \
        --rows examples/clients/clients.csv --output "out/clients/{client}-{month:%Y-%m}.md"

`params` declares the parameters with their defaults (a type alone: no
default, the parameter must be given); `param(name)` passes one to a recipe.
"""

import datetime
from pathlib import Path

import matplotlib.pyplot as plt
import pandas as pd

from varn_folivo.cache import cacheable
from varn_folivo.params import param

ORDERS = Path(__file__).parent / "orders.csv"

params = {"client": str, "month": datetime.date(2024, 3, 1), "top": 3}


def orders_of(client, month):
    orders = pd.read_csv(ORDERS, parse_dates=["date"])
    in_month = orders[orders.date.dt.to_period("M") == pd.Period(month, "M")]
    return in_month[in_month.client == client] if client else in_month


def summary(client, month):
    orders = orders_of(client, month)
    return f"{client} placed {len(orders)} orders in {month:%B %Y}, worth {orders.amount.sum():,.2f}."


def top_products(client, month, top):
    orders = orders_of(client, month)
    return orders.groupby("product").amount.sum().nlargest(top).rename("Amount").to_frame()


def daily(client, month):
    orders = orders_of(client, month).groupby("date").amount.sum()
    figure, axes = plt.subplots(figsize=(6, 2.5))
    axes.bar(orders.index.day, orders.values)
    axes.set(xlabel="day", ylabel="amount", title=f"Orders of {client}, {month:%B %Y}")
    return figure


# The same for every client of a month: computed once per month, and kept with --cache.
@cacheable(inputs=[str(ORDERS)])
def market(month):
    orders = orders_of("", month)
    return orders.groupby("client").amount.sum().rename("Amount").to_frame()


recipes = {
    "summary": [summary, {"client": param("client"), "month": param("month")}],
    "top_products": [top_products, {"client": param("client"), "month": param("month"), "top": param("top")}],
    "daily": [daily, {"client": param("client"), "month": param("month")}],
    "market": [market, {"month": param("month")}],
}
